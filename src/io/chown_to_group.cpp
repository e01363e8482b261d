/*
 * Looks up the group by name and then sets owner and group in one call, so a failed lookup throws
 * before the file is touched.
 */
#include "io/chown_to_group.hpp"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

namespace vx::util {

void chown_to_group(const char* path, const char* group) {
  // The parameter hides the type's name, hence the `struct` keyword.
  struct group entry;
  struct group* found = nullptr;
  char buffer[8192];
  const int rc = ::getgrnam_r(group, &entry, buffer, sizeof buffer, &found);
  // getgrnam_r returns its error number instead of setting errno; an entry too big for the buffer
  // gives ERANGE here.
  if (rc != 0) {
    throw boost::system::system_error(boost::system::error_code(rc, boost::system::system_category()),
                                      std::string("Cannot get gid for group ") + group);
  }
  if (found == nullptr) throw std::runtime_error(std::string("Cannot get gid for group ") + group + ": No such group");
  // A symlink planted at the path must not hand its target to the group.
  if (::fchownat(AT_FDCWD, path, ::getuid(), found->gr_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      std::string("Cannot change ownership of ") + path);
  }
}

}  // namespace vx::util
