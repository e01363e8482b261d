#include "vx/channel/engine/local_files/os_access.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vx::channel::engine::os {

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

}  // namespace

bool copy_access_acl(int from, int to) {
  const ssize_t size = ::fgetxattr(from, access_acl, nullptr, 0);
  if (size < 0) {
    // No ACL there, or none possible: `to` has none either.
    if (errno != ENODATA && errno != ENOTSUP) return false;
    return ::fremovexattr(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP;
  }
  std::string acl(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(from, access_acl, acl.data(), acl.size());
  if (got < 0) return false;
  return ::fsetxattr(to, access_acl, acl.data(), static_cast<std::size_t>(got), 0) == 0;
}

bool copy_access(int from, int to) {
  struct stat status {};
  // The ACL before the permission bits: until it is there, the group bits
  // would grant the file's group what only the ACL's mask stands for.
  return ::fstat(from, &status) == 0 && ::fchown(to, status.st_uid, status.st_gid) == 0 &&
         copy_access_acl(from, to) && ::fchmod(to, status.st_mode & 01777) == 0;
}

bool make_own(int fd) {
  // Narrowed before the owner changes, so that no step grants more than the last.
  return ::fchmod(fd, 0600) == 0 && (::fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP) &&
         ::fchown(fd, ::geteuid(), ::getegid()) == 0;
}

}  // namespace vx::channel::engine::os
