#include "vx/channel/engine/os_files.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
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

void remove_if_same(const file_t& file, const std::string& path) {
  const auto opened = open_entry(path);
  if (!same_file(opened.entry, file)) fail(ENOENT, "unlinkat");
  if (::unlinkat(opened.folder.get(), opened.name.c_str(), 0) != 0) fail_errno("unlinkat");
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
  if (::renameat2(folder, opened.name.c_str(), folder, target->name.c_str(), RENAME_NOREPLACE) != 0)
    fail_errno("renameat");
}

temp_file_t make_temp_file(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / temp_file_template(aux_file_prefix)).string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) fail_errno("mkstemp");
  return {own(fd), std::move(path)};
}

}  // namespace vx::channel::engine::os
