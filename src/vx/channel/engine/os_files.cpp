#include "vx/channel/engine/os_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "vx/channel/engine/temp_file_names.hpp"

namespace vx::channel::engine::os {

namespace {

[[noreturn]] void fail(int code, const char* what) {
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()), what);
}

[[noreturn]] void fail_errno(const char* what) { fail(errno, what); }

file_t own(int fd) {
  file_t file;
  file.native_handle(fd);
  return file;
}

struct stat status_or_throw(const file_t& file) {
  struct stat status {};
  if (::fstat(file.native_handle(), &status) != 0) fail_errno("fstat");
  return status;
}

// The folder of `path`, opened, and its last component opened in it without
// following a symbolic link and without blocking on a FIFO.
struct opened_entry_t {
  descriptor_t folder;
  std::string name;
  file_t entry;
};

opened_entry_t open_entry(const std::string& path) {
  const auto split = split_path(path);
  if (!split) fail(ENOENT, "openat");
  descriptor_t folder = open_folder(split->folder);
  if (!folder) fail_errno("open");
  opened_entry_t opened{std::move(folder), split->name, {}};
  const int fd = ::openat(opened.folder.get(), split->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_errno("openat");
  opened.entry = own(fd);
  return opened;
}

bool same_file(const file_t& a, const file_t& b) {
  return identity_of(status_or_throw(a)) == identity_of(status_or_throw(b));
}

constexpr const char* access_acl = "system.posix_acl_access";
// Private names a checked act parks a file under; another name is tried
// when one is taken.
constexpr int private_name_tries = 8;

std::string private_name() {
  static std::minstd_rand random(std::random_device{}());
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".vx-engine-act-";
  for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

// Moves `name` to a fresh private name of the same folder and checks that it
// is the file `identity` there; on a mismatch moves it back. The private
// name, or empty with the errno value in `error`.
std::string park(int folder, const std::string& name, file_identity_t identity, int& error) {
  if (before_checked_act) before_checked_act();
  std::string parked;
  for (int i = 0; i < private_name_tries && parked.empty(); ++i) {
    std::string candidate = private_name();
    if (::renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      parked = std::move(candidate);
    } else if (errno != EEXIST) {
      error = errno;
      return {};
    }
  }
  if (parked.empty()) {
    error = EEXIST;
    return {};
  }
  struct stat status {};
  if (status_in(folder, parked, status) && !S_ISLNK(status.st_mode) && identity_of(status) == identity) return parked;
  // Another file took the name in between: it gets it back, untouched.
  ::renameat2(folder, parked.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
  error = ENOENT;
  return {};
}

void unpark(int folder, const std::string& parked, const std::string& name) {
  ::renameat2(folder, parked.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
}

}  // namespace

file_identity_t identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<split_path_t> split_path(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string folder = p.parent_path().string();
  if (folder.empty()) folder = ".";
  return split_path_t{std::move(folder), name};
}

bool same_folder(const std::string& a, const std::string& b) {
  return std::filesystem::path(a) == std::filesystem::path(b);
}

descriptor_t open_folder(const std::string& folder) {
  return descriptor_t(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool status_in(int folder, const std::string& name, struct stat& status) {
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool status_of(int fd, struct stat& status) { return ::fstat(fd, &status) == 0; }

bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool holds_bytes(int fd, std::uint64_t pos, const std::string& buf) {
  char chunk[65536];
  for (std::size_t done = 0; done < buf.size();) {
    const ssize_t n = ::pread(fd, chunk, std::min(sizeof chunk, buf.size() - done), static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || buf.compare(done, static_cast<std::size_t>(n), chunk, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

file_t open_for_scan(const std::string& path, bool writable) {
  // Non-blocking until the type is known: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_errno("open");
  file_t file = own(fd);
  if (!S_ISREG(status_or_throw(file).st_mode)) throw std::runtime_error("Not a regular file");
  if (!make_blocking(fd)) fail_errno("fcntl");
  return file;
}

zt::InodeInfo get_inode_info(const file_t& file) {
  const struct stat status = status_or_throw(file);
  zt::InodeInfo info;
  info.set_size(static_cast<std::uint64_t>(status.st_size));
  info.set_timestamp(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  info.set_attributes(static_cast<std::uint64_t>(status.st_mode));
  return info;
}

void truncate(const file_t& file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(EFBIG, "ftruncate");
  if (::ftruncate(file.native_handle(), static_cast<off_t>(size)) != 0) fail_errno("ftruncate");
}

std::function<void()> before_checked_act;

int remove_checked(int folder, const std::string& name, file_identity_t identity) {
  int error = 0;
  const std::string parked = park(folder, name, identity, error);
  if (parked.empty()) return error;
  if (::unlinkat(folder, parked.c_str(), 0) == 0) return 0;
  error = errno;
  unpark(folder, parked, name);
  return error;
}

int rename_checked(int folder, const std::string& name, file_identity_t identity, int to_folder,
                   const std::string& to_name) {
  int error = 0;
  const std::string parked = park(folder, name, identity, error);
  if (parked.empty()) return error;
  if (::renameat2(folder, parked.c_str(), to_folder, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  error = errno;
  unpark(folder, parked, name);
  return error;
}

int replace_checked(int folder, const std::string& name, file_identity_t identity, int from_folder,
                    const std::string& from_name, file_identity_t from_identity) {
  int error = 0;
  const std::string parked = park(folder, name, identity, error);
  if (parked.empty()) return error;
  if (::renameat2(from_folder, from_name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    unpark(folder, parked, name);
    return error;
  }
  // What came may not be the copy: its name too may have been swapped.
  struct stat status {};
  if (!status_in(folder, name, status) || S_ISLNK(status.st_mode) || identity_of(status) != from_identity) {
    ::renameat2(folder, name.c_str(), from_folder, from_name.c_str(), RENAME_NOREPLACE);
    unpark(folder, parked, name);
    return ENOENT;
  }
  ::unlinkat(folder, parked.c_str(), 0);
  return 0;
}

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

void remove_if_same(const file_t& file, const std::string& path) {
  const auto opened = open_entry(path);
  if (!same_file(opened.entry, file)) fail(ENOENT, "unlinkat");
  const int error = remove_checked(opened.folder.get(), opened.name, identity_of(status_or_throw(file)));
  if (error != 0) fail(error, "unlinkat");
}

void rename_if_same(const file_t& file, const std::string& old_path, const std::string& new_path) {
  const auto opened = open_entry(old_path);
  if (!same_file(opened.entry, file)) fail(ENOENT, "renameat");
  const auto target = split_path(new_path);
  // The verdict comes from the uplink: it may rename the file within its own
  // folder, never move it elsewhere or replace another file.
  if (!target || !same_folder(split_path(old_path)->folder, target->folder)) fail(EPERM, "renameat");
  if (target->name == opened.name) return;
  const int folder = opened.folder.get();
  const int error = rename_checked(folder, opened.name, identity_of(status_or_throw(file)), folder, target->name);
  if (error != 0) fail(error, "renameat");
}

temp_file_t make_temp_file(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / temp_file_template(aux_file_prefix)).string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) fail_errno("mkstemp");
  return {own(fd), std::move(path)};
}

}  // namespace vx::channel::engine::os
