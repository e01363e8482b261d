#include "vx/channel/engine/os_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/channel/engine/temp_file_names.hpp"

namespace vx::channel::engine::os {

namespace {

[[noreturn]] void throw_system_error(int code, const char* what) {
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()), what);
}

[[noreturn]] void throw_errno(const char* what) { throw_system_error(errno, what); }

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

bool same_file(const file_t& a, const file_t& b) {
  return identity_of(status_or_throw(a)) == identity_of(status_or_throw(b));
}

constexpr const char* access_acl = "system.posix_acl_access";
// Private names an act moves a file to; another name is tried when one is taken.
constexpr int private_name_tries = 8;

// A fresh private name from the system's random source, so that a watcher
// cannot tell it in advance; empty with errno set when there is none.
std::string private_name() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  static_assert(sizeof letters - 1 == 64);
  unsigned char random[8];
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string name(private_name_prefix);
  for (const unsigned char byte : random) name += letters[byte % 64];
  return name;
}

// The path a folder descriptor stands for now, for the log.
std::string folder_path(int folder) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return "(folder " + std::to_string(folder) + ")";
  return std::string(path, static_cast<std::size_t>(n));
}

// "a file moved from <folder/name> could not go back (<error>); it is left at <at_folder/at>"
void log_left(const char* what, int folder, const std::string& name, const char* failed, int at_folder,
              const std::string& at, int error) {
  if (!util::log_enabled(util::log_warning)) return;
  const std::string from = folder_path(folder) + "/" + name;
  const std::string to = folder_path(at_folder) + "/" + at;
  util::log_parts(util::log_warning, "Remote scan: ", what, " ", util::outside(from), " ", failed, " (",
                  std::strerror(error), "); it is left at ", util::outside(to));
}

// Whether `name` names the file `identity` itself, not a link to it.
bool names_file(int folder, const std::string& name, file_identity_t identity, struct stat& status) {
  return status_in(folder, name, status) && !S_ISLNK(status.st_mode) && identity_of(status) == identity;
}

// Checks made before anything moves: the name is the file, and one with
// other links is refused. 0 or an errno value.
int check_before_act(int folder, const std::string& name, file_identity_t identity, bool only_link) {
  struct stat status {};
  if (!status_in(folder, name, status)) return errno;
  if (S_ISLNK(status.st_mode) || identity_of(status) != identity) return ENOENT;
  return only_link && status.st_nlink > 1 ? EMLINK : 0;
}

// Moves `name` to a fresh private name of the folder; the private name, or
// empty with the errno value in `error`.
std::string park(int folder, const std::string& name, int& error) {
  for (int i = 0; i < private_name_tries; ++i) {
    const std::string candidate = private_name();
    if (candidate.empty()) {
      error = errno;
      return {};
    }
    if (::renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno != EEXIST) {
      error = errno;
      return {};
    }
  }
  error = EEXIST;
  return {};
}

// Moves what an act moved to `at` back to `name`, never over a file that took
// that name meanwhile. When it cannot, the file stays at `at` and the log
// says where.
bool put_back(int at_folder, const std::string& at, int folder, const std::string& name) {
  if (::renameat2(at_folder, at.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  log_left("a file moved from", folder, name, "could not go back", at_folder, at, errno);
  return false;
}

// Links the file open at `fd` under a fresh private name of the folder; the
// name, or empty with the errno value in `error`.
std::string link_privately(int fd, int folder, int& error) {
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  for (int i = 0; i < private_name_tries; ++i) {
    const std::string candidate = private_name();
    if (candidate.empty()) {
      error = errno;
      return {};
    }
    if (::linkat(AT_FDCWD, source.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
    if (errno != EEXIST) {
      error = errno;
      return {};
    }
  }
  error = EEXIST;
  return {};
}

// How removing the only name of a file went.
struct unlinked_t {
  // 0 when the file is gone, else an errno value: ENOENT when the name named
  // another file, EMLINK when the file keeps another name.
  int error = 0;
  // Whether the file stands at the name afterwards.
  bool still_there = true;
};

// Removes `at` while it names the file `identity` and no other name does.
// The check holds the file by a descriptor, which tells afterwards whether
// its bytes went with the name: a link made, or another file put at `at`,
// after the check leaves them, and then the file gets `at` back when that is
// free, so that the act is refused as a link found before would refuse it.
unlinked_t unlink_only_name(int folder, const std::string& at, file_identity_t identity) {
  unlinked_t result;
  const descriptor_t held(::openat(folder, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!held || !status_of(held.get(), status)) {
    // Not even a descriptor left: whatever the name holds stays there.
    result.error = errno;
    result.still_there = status_in(folder, at, status);
    return result;
  }
  if (S_ISLNK(status.st_mode) || identity_of(status) != identity) {
    result.error = ENOENT;
    return result;
  }
  if (status.st_nlink != 1) {
    result.error = EMLINK;
    return result;
  }
  if (before_checked_unlink) before_checked_unlink();
  if (::unlinkat(folder, at.c_str(), 0) != 0) {
    result.error = errno;
    return result;
  }
  if (after_checked_unlink) after_checked_unlink();
  if (status_of(held.get(), status) && status.st_nlink == 0) return result;
  result.error = EMLINK;
  const std::string source = "/proc/self/fd/" + std::to_string(held.get());
  result.still_there = ::linkat(AT_FDCWD, source.c_str(), folder, at.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (!result.still_there && util::log_enabled(util::log_warning))
    util::log_parts(util::log_warning, "Remote scan: the file removed at ", util::outside(folder_path(folder) + "/" + at),
                    " has another link, so its bytes remain under that name");
  return result;
}

// Drops the copy's private name once the copy is not wanted there; what
// stands there instead was taken from `name` and stays, logged.
void unlink_private_copy(int folder, const std::string& linked, file_identity_t copy, const std::string& name) {
  struct stat status {};
  if (names_file(folder, linked, copy, status)) {
    ::unlinkat(folder, linked.c_str(), 0);
    return;
  }
  if (status_in(folder, linked, status))
    log_left("a file moved from", folder, name, "could not go back", folder, linked, EEXIST);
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
  info.set_timestamp(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  info.set_attributes(static_cast<std::uint64_t>(status.st_mode));
  return info;
}

void truncate(const file_t& file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw_system_error(EFBIG, "ftruncate");
  if (::ftruncate(file.native_handle(), static_cast<off_t>(size)) != 0) throw_errno("ftruncate");
}

std::function<void()> before_checked_act;

std::function<void()> within_checked_act;

std::function<void()> before_checked_unlink;

std::function<void()> after_checked_unlink;

act_result_t remove_checked(int folder, const std::string& name, file_identity_t identity) {
  act_result_t result;
  if ((result.error = check_before_act(folder, name, identity, true)) != 0) return result;
  if (before_checked_act) before_checked_act();
  const std::string parked = park(folder, name, result.error);
  if (parked.empty()) return result;
  if (within_checked_act) within_checked_act();
  // Another file took the name just before, or the file got another link:
  // what was moved goes back.
  const unlinked_t unlinked = unlink_only_name(folder, parked, identity);
  if (unlinked.error == 0) {
    result.done = true;
    return result;
  }
  result.error = unlinked.error;
  // The name is gone, and the file's bytes under another name only: the
  // act took place, and is no cure.
  result.done = !unlinked.still_there;
  if (result.done) return result;
  struct stat status {};
  const bool ours = names_file(folder, parked, identity, status);
  if (!put_back(folder, parked, folder, name) && ours) result.left_at = parked;
  return result;
}

act_result_t rename_checked(int folder, const std::string& name, file_identity_t identity, int to_folder,
                            const std::string& to_name) {
  act_result_t result;
  if ((result.error = check_before_act(folder, name, identity, false)) != 0) return result;
  // No private name: the file goes straight to a name that must be free,
  // and is checked there.
  if (before_checked_act) before_checked_act();
  if (::renameat2(folder, name.c_str(), to_folder, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    result.error = errno;
    return result;
  }
  if (within_checked_act) within_checked_act();
  struct stat status {};
  if (names_file(to_folder, to_name, identity, status)) {
    result.done = true;
    return result;
  }
  // Another file took the name just before: it goes back.
  result.error = ENOENT;
  if (status_in(to_folder, to_name, status)) put_back(to_folder, to_name, folder, name);
  return result;
}

act_result_t replace_checked(int folder, const std::string& name, file_identity_t identity, int copy,
                             file_identity_t copy_identity) {
  act_result_t result;
  if ((result.error = check_before_act(folder, name, identity, true)) != 0) return result;
  // The copy comes in under a private name and trades places with the file
  // in one step: the name never stands free for another file to take.
  const std::string linked = link_privately(copy, folder, result.error);
  if (linked.empty()) return result;
  if (before_checked_act) before_checked_act();
  if (::renameat2(folder, linked.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    result.error = errno;
    unlink_private_copy(folder, linked, copy_identity, name);
    return result;
  }
  if (within_checked_act) within_checked_act();
  struct stat status {};
  bool copy_in = names_file(folder, name, copy_identity, status);
  bool file_out = names_file(folder, linked, identity, status);
  // Why the file, once out, could not go.
  int failed = 0;
  if (copy_in && file_out) {
    const unlinked_t unlinked = unlink_only_name(folder, linked, identity);
    if (unlinked.error == 0) {
      result.done = true;
      return result;
    }
    if (!unlinked.still_there) {
      // The copy stands at the name, and the file's bytes under another
      // name only: the act took place, and is no cure.
      result.done = true;
      result.error = unlinked.error;
      return result;
    }
    // Another file was put at the private name, the file got another link,
    // or it could not be removed.
    failed = unlinked.error;
    copy_in = names_file(folder, name, copy_identity, status);
    file_out = names_file(folder, linked, identity, status);
  }
  // Another file took the name meanwhile: what left the name stays out.
  int back_error = EEXIST;
  if (copy_in) {
    // Both go back.
    result.error = !file_out ? ENOENT : failed != 0 ? failed : EMLINK;
    if (::renameat2(folder, linked.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
      unlink_private_copy(folder, linked, copy_identity, name);
      return result;
    }
    back_error = errno;
  } else {
    result.error = file_out ? EEXIST : ENOENT;
  }
  log_left("a file moved from", folder, name, "could not go back", folder, linked, back_error);
  if (file_out) result.left_at = linked;
  return result;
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
  if (!same_file(opened.entry, file)) throw_system_error(ENOENT, "unlinkat");
  const auto result = remove_checked(opened.folder.get(), opened.name, identity_of(status_or_throw(file)));
  if (result.error != 0) throw_system_error(result.error, "unlinkat");
}

void rename_if_same(const file_t& file, const std::string& old_path, const std::string& new_path) {
  const auto opened = open_entry(old_path);
  if (!same_file(opened.entry, file)) throw_system_error(ENOENT, "renameat");
  const auto target = split_path(new_path);
  // The verdict comes from the uplink: it may rename the file within its own
  // folder, never move it elsewhere or replace another file.
  if (!target || !same_folder(split_path(old_path)->folder, target->folder)) throw_system_error(EPERM, "renameat");
  if (target->name == opened.name) return;
  const int folder = opened.folder.get();
  const auto result = rename_checked(folder, opened.name, identity_of(status_or_throw(file)), folder, target->name);
  if (result.error != 0) throw_system_error(result.error, "renameat");
}

temp_file_t make_temp_file(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / temp_file_template(aux_file_prefix)).string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw_errno("mkstemp");
  return {own(fd), std::move(path)};
}

}  // namespace vx::channel::engine::os
