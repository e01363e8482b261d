/*
 * Opens, inspects, truncates, removes and renames files for a scan, throwing an exception when a
 * step fails. Removal and renaming take the same path: open_entry opens the folder and then the
 * name inside it, same_file compares that entry with the caller's open file, and checked_act_t
 * acts relative to the folder descriptor, by identity. An errno value in the outcome is thrown in
 * turn, so callers see one kind of error for a failed call and a refused act.
 */
#include "vx/channel/engine/local_files/os_files.hpp"

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

namespace vx::channel::engine::os {

namespace {

[[noreturn]] void throw_system_error(int code, const char* what) {
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()), what);
}

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const char* what) { throw_system_error(errno, what); }

// The returned object closes `fd` from here on, so a later throw leaks nothing.
file_t own(int fd) {
  file_t file;
  file.native_handle(fd);
  return file;
}

struct stat status_or_throw(const file_t& file) {
  struct stat status {};
  if (::fstat(file.native_handle(), &status) != 0) throw_errno("fstat");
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
  if (!split) throw_system_error(ENOENT, "openat");
  descriptor_t folder = open_folder(split->folder);
  if (!folder) throw_errno("open");
  opened_entry_t opened{std::move(folder), split->name, {}};
  const int fd = ::openat(opened.folder.get(), split->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno("openat");
  opened.entry = own(fd);
  return opened;
}

// Both files are open during the comparison, so neither inode number can be reused and equal
// identities mean the same file.
bool same_file(const file_t& a, const file_t& b) {
  return identity_of(status_or_throw(a)) == identity_of(status_or_throw(b));
}

}  // namespace

// Follows a final symbolic link, unlike open_entry: a file opened through a link cannot be removed
// or renamed by that path later, as openat then fails with ELOOP.
file_t open_for_scan(const std::string& path, bool writable) {
  // Non-blocking until the type is known: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno("open");
  file_t file = own(fd);
  if (!S_ISREG(status_or_throw(file).st_mode)) throw std::runtime_error("Not a regular file");
  if (!make_blocking(fd)) throw_errno("fcntl");
  return file;
}

zt::InodeInfo get_inode_info(const file_t& file) {
  const struct stat status = status_or_throw(file);
  zt::InodeInfo info;
  info.set_size(static_cast<std::uint64_t>(status.st_size));
  // Whole seconds only; the nanoseconds are dropped.
  info.set_timestamp(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  info.set_attributes(static_cast<std::uint64_t>(status.st_mode));
  return info;
}

void truncate(const file_t& file, std::uint64_t size) {
  // Checked before the cast, since a larger value would not fit the signed off_t and could turn
  // negative.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw_system_error(EFBIG, "ftruncate");
  if (::ftruncate(file.native_handle(), static_cast<off_t>(size)) != 0) throw_errno("ftruncate");
}

void remove_if_same(const file_t& file, const std::string& path, const act_hooks_t& hooks) {
  const auto opened = open_entry(path);
  if (!same_file(opened.entry, file)) throw_system_error(ENOENT, "unlinkat");
  const auto outcome =
      checked_act_t(hooks).remove(opened.folder.get(), opened.name, identity_of(status_or_throw(file)));
  if (!outcome.done()) throw_system_error(outcome.error, "unlinkat");
}

void rename_if_same(const file_t& file, const std::string& old_path, const std::string& new_path,
                    const act_hooks_t& hooks) {
  const auto opened = open_entry(old_path);
  if (!same_file(opened.entry, file)) throw_system_error(ENOENT, "renameat");
  const auto target = split_path(new_path);
  // The verdict comes from the uplink: it may rename the file within its own
  // folder, never move it elsewhere or replace another file.
  if (!target || !same_folder(split_path(old_path)->folder, target->folder)) throw_system_error(EPERM, "renameat");
  // Comes after the identity check, so an unchanged name succeeds only while it still names the
  // file.
  if (target->name == opened.name) return;
  const int folder = opened.folder.get();
  const auto outcome = checked_act_t(hooks).rename(folder, opened.name, identity_of(status_or_throw(file)), folder,
                                                   target->name);
  if (!outcome.done()) throw_system_error(outcome.error, "renameat");
}

}  // namespace vx::channel::engine::os
