#include "vx/channel/engine/local_files/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vx/channel/engine/local_files/temp_file_names.hpp"

namespace vx::channel::engine {
namespace {

bool is_mkstemp_suffix(const std::string& name, std::size_t from) {
  if (name.size() != from + mkstemp_placeholder.size()) return false;
  for (std::size_t i = from; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool has_prefix(const std::string& name, std::string_view prefix) { return name.compare(0, prefix.size(), prefix) == 0; }

using leftover_t = temp_dir_claim_t::leftover_t;

// The regular files in the folder that have a temporary file's name, all
// listed before any is removed; nothing is followed. Their owner does not
// matter: in a folder of ours that nobody else may write in, only a daemon of
// ours (or root) makes such names.
std::vector<leftover_t> list_leftovers(int folder) {
  std::vector<leftover_t> found;
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return found;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temp_file_name(entry->d_name)) continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) found.push_back({entry->d_name, status.st_ino});
  }
  return found;
}

std::size_t remove_leftovers(int folder, const std::vector<leftover_t>& leftovers) {
  std::size_t removed = 0;
  for (const auto& leftover : leftovers) {
    // unlinkat removes the entry itself whatever it is, so it is checked
    // again first.
    struct stat status {};
    if (::fstatat(folder, leftover.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_ino != leftover.inode) continue;
    if (::unlinkat(folder, leftover.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool is_temp_file_name(const std::string& name) {
  for (const std::string_view prefix : {aux_file_prefix, engine_temp_file_prefix})
    if (has_prefix(name, prefix)) return is_mkstemp_suffix(name, prefix.size());
  return false;
}

temp_dir_kind_t check_temp_dir(uid_t owner, mode_t mode, uid_t self) {
  if (owner != self) return temp_dir_kind_t::not_owned;
  if ((mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0) return temp_dir_kind_t::others_may_write;
  return temp_dir_kind_t::own;
}

temp_dir_claim_t::temp_dir_claim_t(const std::string& folder) {
  // An empty path would be the working directory, which is nobody's choice.
  if (folder.empty()) {
    reason_ = "not set";
    return;
  }
  os::descriptor_t dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    reason_ = error_text("open");
    return;
  }
  struct stat status {};
  if (::fstat(dir.get(), &status) != 0) {
    reason_ = error_text("fstat");
    return;
  }
  switch (check_temp_dir(status.st_uid, status.st_mode, ::geteuid())) {
  case temp_dir_kind_t::own:
    take(std::move(dir));
    return;
  case temp_dir_kind_t::not_owned:
    reason_ = "owned by another user";
    break;
  case temp_dir_kind_t::others_may_write:
    reason_ = "others may write in it";
    break;
  }
  outcome_ = outcome_t::shared;
  share_if_possible(dir.get());
}

// Nobody cleans a folder like this, but its mode may change while our files
// are there: a daemon that then finds it ours must find it in use. Others
// may have made or may hold the lock file: then the folder is used without.
void temp_dir_claim_t::share_if_possible(int folder) {
  const std::string name(temp_dir_lock_name);
  os::descriptor_t lock(
      ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  if (!lock || ::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return;
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) lock_ = std::move(lock);
}

void temp_dir_claim_t::take(os::descriptor_t folder) {
  const std::string name(temp_dir_lock_name);
  lock_ = os::descriptor_t(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_) {
    reason_ = error_text("open lock file");
    return;
  }
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
    // Alone: every file listed now is a killed daemon's.
    leftovers_ = list_leftovers(folder.get());
    listed_ = outcome_t::cleaned;
  } else if (errno != EWOULDBLOCK) {
    reason_ = error_text("flock");
    lock_ = os::descriptor_t();
    return;
  }
  folder_ = std::move(folder);
  outcome_ = outcome_t::waiting;
  try_again();
}

// Shared from now on: every daemon using the folder holds it, so none of
// them can take it alone while another's files are live. Another daemon
// holds it alone only while it lists, a moment; a daemon that cannot share
// it does not use the folder.
temp_dir_claim_t::outcome_t temp_dir_claim_t::try_again() {
  if (outcome_ != outcome_t::waiting) return outcome_;
  if (::flock(lock_.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return outcome_;
    reason_ = error_text("flock");
    lock_ = os::descriptor_t();
    outcome_ = outcome_t::unusable;
  } else {
    // Files made from now on by daemons that share the lock are not among
    // those listed.
    if (listed_ == outcome_t::cleaned) removed_ = remove_leftovers(folder_.get(), leftovers_);
    outcome_ = listed_;
  }
  folder_ = os::descriptor_t();
  leftovers_.clear();
  return outcome_;
}

void temp_dir_claim_t::give_up(std::chrono::milliseconds waited) {
  if (outcome_ != outcome_t::waiting) return;
  reason_ = "another process kept its lock file locked for more than " + std::to_string(waited.count()) + " ms";
  lock_ = os::descriptor_t();
  folder_ = os::descriptor_t();
  leftovers_.clear();
  outcome_ = outcome_t::unusable;
}

}  // namespace vx::channel::engine
