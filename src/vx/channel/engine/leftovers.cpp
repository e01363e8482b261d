#include "vx/channel/engine/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "vx/channel/engine/temp_file_names.hpp"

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

// The names in the folder that look like temporary files, read before any is
// removed.
std::vector<std::string> candidates(int folder) {
  std::vector<std::string> names;
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get()))
    if (is_temp_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  return names;
}

std::size_t remove_leftovers(int folder) {
  const uid_t self = ::geteuid();
  std::size_t removed = 0;
  for (const auto& name : candidates(folder)) {
    // By name within the opened folder, never following a link; unlinkat
    // removes the entry itself whatever it is, so it is checked first.
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != self) continue;
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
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
  const os::descriptor_t dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    take(dir.get());
    return;
  case temp_dir_kind_t::not_owned:
    reason_ = "owned by another user";
    break;
  case temp_dir_kind_t::others_may_write:
    reason_ = "others may write in it";
    break;
  }
  outcome_ = outcome_t::shared;
}

void temp_dir_claim_t::take(int folder) {
  const std::string name(temp_dir_lock_name);
  lock_ = os::descriptor_t(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_) {
    reason_ = error_text("open lock file");
    return;
  }
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
    removed_ = remove_leftovers(folder);
    outcome_ = outcome_t::cleaned;
  } else if (errno == EWOULDBLOCK) {
    outcome_ = outcome_t::in_use;
  } else {
    reason_ = error_text("flock");
    lock_ = os::descriptor_t();
    return;
  }
  // Shared from now on: every daemon using the folder holds it, so none of
  // them can take it alone and clean while another's files are live. This
  // fails only while another daemon cleans, for that moment.
  ::flock(lock_.get(), LOCK_SH | LOCK_NB);
}

}  // namespace vx::channel::engine
