#include "vx/channel/engine/os_scan_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vx::channel::engine::os {

void scan_files_t::set_scanned(const std::string& path, std::optional<file_identity_t> identity,
                               std::optional<std::uint64_t> size, std::optional<file_identity_t> folder) {
  if (!scanned_.empty()) files_.erase(scanned_);
  scanned_.clear();
  folder_.clear();
  folder_identity_ = folder;
  removed_ = false;
  replaced_ = false;
  left_error_ = 0;
  scanned_identities_.clear();
  size_limit_ = size;
  if (identity) scanned_identities_.push_back(*identity);
  const auto split = split_path(path);
  if (!split) return;
  scanned_ = path;
  folder_ = split->folder;
  files_[path] = identity;
}

bool scan_files_t::is_scanned(file_identity_t identity) const {
  return std::find(scanned_identities_.begin(), scanned_identities_.end(), identity) != scanned_identities_.end();
}

void scan_files_t::add_temp(const std::string& path, file_identity_t identity) { files_[path] = identity; }

bool scan_files_t::matches(const located_t& located, const struct stat& status) const {
  return !located.entry->second || *located.entry->second == identity_of(status);
}

std::optional<scan_files_t::located_t> scan_files_t::locate(const std::string& path) {
  const auto entry = files_.find(path);
  if (entry == files_.end()) return std::nullopt;
  const auto split = split_path(path);
  if (!split) return std::nullopt;
  located_t located{entry, open_folder(split->folder), split->name};
  if (!located.folder) return std::nullopt;
  // A name under the scanned folder's path must still be in that folder.
  if (folder_identity_ && same_folder(split->folder, folder_)) {
    struct stat status {};
    if (!status_of(located.folder.get(), status) || identity_of(status) != *folder_identity_) return std::nullopt;
  }
  if (status_in(located.folder.get(), located.name, located.status)) {
    if (S_ISLNK(located.status.st_mode) || !matches(located, located.status)) return std::nullopt;
    located.present = true;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  return located;
}

void scan_files_t::confirm(located_t& located, const struct stat& status) {
  if (!located.entry->second) located.entry->second = identity_of(status);
  if (located.entry->first != scanned_) return;
  if (!is_scanned(*located.entry->second)) scanned_identities_.push_back(*located.entry->second);
  if (!size_limit_) size_limit_ = static_cast<std::uint64_t>(status.st_size);
  if (!folder_identity_) {
    struct stat folder {};
    if (status_of(located.folder.get(), folder)) folder_identity_ = identity_of(folder);
  }
}

std::optional<scan_files_t::opened_t> scan_files_t::open_in(located_t& located, int flags) {
  const int fd = ::openat(located.folder.get(), located.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  opened_t opened{descriptor_t(fd), {}};
  // Checked again on the descriptor: the name may have changed since it was looked at.
  if (!status_of(fd, opened.status) || !matches(located, opened.status)) return std::nullopt;
  confirm(located, opened.status);
  return opened;
}

std::optional<scan_files_t::opened_t> scan_files_t::open(const std::string& path, int access) {
  if (!writable_ && access != O_RDONLY && path == scanned_) return std::nullopt;
  auto located = locate(path);
  if (!located || !located->present) return std::nullopt;
  return open_in(*located, access);
}

std::optional<scan_files_t::opened_t> scan_files_t::create(const std::string& path) {
  if (!writable_ && path == scanned_) return std::nullopt;
  auto located = locate(path);
  if (!located) return std::nullopt;
  std::optional<opened_t> opened;
  if (located->present) {
    opened = open_in(*located, O_RDWR);
  } else if (!located->entry->second) {
    opened = open_in(*located, O_RDWR | O_CREAT | O_EXCL);
  }
  return opened;
}

bool scan_files_t::remove(const std::string& path) {
  if (!writable_ && path == scanned_) return false;
  auto located = locate(path);
  if (!located || !located->present) return false;
  confirm(*located, located->status);
  if (!note_act(located->entry, remove_checked(located->folder.get(), located->name, *located->entry->second)))
    return false;
  files_.erase(located->entry);
  if (scanned_ == path) {
    scanned_.clear();
    removed_ = true;
  }
  return true;
}

int scan_files_t::remove_scanned() {
  if (removed_) return 0;
  if (scanned_.empty()) return ENOENT;
  auto located = locate(scanned_);
  if (!located) return ENOENT;
  if (!located->present) return ENOENT;
  confirm(*located, located->status);
  const auto result = remove_checked(located->folder.get(), located->name, *located->entry->second);
  if (!note_act(located->entry, result)) return result.error;
  files_.erase(located->entry);
  scanned_.clear();
  removed_ = true;
  return 0;
}

int scan_files_t::rename_scanned(const std::string& new_path) {
  if (removed_ || scanned_.empty()) return ENOENT;
  const auto target = split_path(new_path);
  const auto current = split_path(scanned_);
  if (!target || !current || !same_folder(target->folder, folder_)) return EPERM;
  if (target->name == current->name) return 0;
  auto located = locate(scanned_);
  if (!located || !located->present) return ENOENT;
  confirm(*located, located->status);
  descriptor_t folder = open_scanned_folder();
  if (!folder) return ENOENT;
  const auto identity = located->entry->second;
  const auto result = rename_checked(located->folder.get(), located->name, *identity, folder.get(), target->name);
  if (!note_act(located->entry, result)) return result.error;
  files_.erase(located->entry);
  files_[new_path] = identity;
  scanned_ = new_path;
  return 0;
}

std::optional<mode_t> scan_files_t::mode_of(const std::string& path) {
  auto located = locate(path);
  if (!located || !located->present) return std::nullopt;
  confirm(*located, located->status);
  return located->status.st_mode;
}

void scan_files_t::remove_temps() {
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->first == scanned_) {
      ++it;
      continue;
    }
    // Only while the name still names the file made for the session.
    if (auto located = locate(it->first); located && located->present)
      ::unlinkat(located->folder.get(), located->name.c_str(), 0);
    it = files_.erase(it);
  }
}

bool scan_files_t::rename(const std::string& src, const std::string& dest) {
  if (!writable_) return false;
  auto from = locate(src);
  if (!from || !from->present) return false;
  confirm(*from, from->status);
  if (dest == src) return true;

  if (src == scanned_) {
    // The scanned file takes a new name in its own folder.
    const auto split = split_path(dest);
    if (allows(dest) || !split || folder_.empty() || !same_folder(split->folder, folder_)) return false;
    descriptor_t new_folder = open_scanned_folder();
    if (!new_folder ||
        !note_act(from->entry,
                  rename_checked(from->folder.get(), from->name, *from->entry->second, new_folder.get(), split->name)))
      return false;
  } else {
    // A temporary file, the cured copy, replaces the scanned file under its
    // name, and is no larger than the scanned file may be.
    if (scanned_.empty() || dest != scanned_) return false;
    if (size_limit_ && static_cast<std::uint64_t>(from->status.st_size) > *size_limit_) return false;
    auto to = locate(dest);
    if (!to || !to->present) return false;
    confirm(*to, to->status);
    if (!replace(*from, *to)) return false;
    replaced_ = true;
  }

  const auto identity = from->entry->second;
  files_.erase(from->entry);
  files_[dest] = identity;
  if (identity && !is_scanned(*identity)) scanned_identities_.push_back(*identity);
  scanned_ = dest;
  return true;
}

bool scan_files_t::replace(located_t& from, located_t& to) {
  // Both checked on descriptors, so owner, mode and ACL go to the copy and
  // come from the file, whatever their names refer to by then.
  auto copy = open_in(from, O_RDONLY);
  auto file = open_in(to, O_RDONLY);
  if (!copy || !file) return false;
  // The copy takes the place of the file with its owner and permissions,
  // but never set-user-ID or set-group-ID: those stay with what the owner
  // wrote. Its access ACL too: the group bits of a file with one are only
  // the ACL's mask, and without the ACL the copy would grant more.
  const int fd = copy->descriptor.get();
  if (::fchown(fd, file->status.st_uid, file->status.st_gid) != 0 || ::fchmod(fd, file->status.st_mode & 01777) != 0 ||
      !copy_access_acl(file->descriptor.get(), fd))
    return false;
  const auto copy_identity = identity_of(copy->status);
  if (!note_act(to.entry, replace_checked(to.folder.get(), to.name, *to.entry->second, fd, copy_identity)))
    return false;
  // The copy now stands under the scanned name; its temporary name goes
  // while it still names the copy, or with the session's other files.
  struct stat status {};
  if (status_in(from.folder.get(), from.name, status) && !S_ISLNK(status.st_mode) &&
      identity_of(status) == copy_identity)
    ::unlinkat(from.folder.get(), from.name.c_str(), 0);
  return true;
}

bool scan_files_t::note_act(files_t::iterator entry, const act_result_t& result) {
  const bool scanned = entry->first == scanned_;
  // An act that took place while another link kept the file, or that left
  // the file at another name (logged): the report carries the error.
  if (scanned && result.error != 0 && (result.done || !result.left_at.empty())) left_error_ = result.error;
  if (result.done || result.left_at.empty()) return result.done;
  const auto split = split_path(entry->first);
  if (!split) return false;
  std::string path = entry->first.substr(0, entry->first.size() - split->name.size()) + result.left_at;
  const auto identity = entry->second;
  files_.erase(entry);
  files_[path] = identity;
  if (scanned) scanned_ = std::move(path);
  return false;
}

descriptor_t scan_files_t::open_scanned_folder() {
  if (folder_.empty()) return {};
  descriptor_t folder = open_folder(folder_);
  if (!folder || !check_scanned_folder(folder.get())) return {};
  return folder;
}

bool scan_files_t::check_scanned_folder(int folder) {
  struct stat status {};
  if (!status_of(folder, status)) return false;
  if (folder_identity_) return *folder_identity_ == identity_of(status);
  // Not seen yet: it is the folder when the scanned name in it still names the scanned file.
  if (scanned_.empty()) return false;
  const auto split = split_path(scanned_);
  const auto entry = files_.find(scanned_);
  struct stat file {};
  if (!split || entry == files_.end() || !same_folder(split->folder, folder_) ||
      !status_in(folder, split->name, file) || S_ISLNK(file.st_mode))
    return false;
  if (entry->second && *entry->second != identity_of(file)) return false;
  if (!entry->second) entry->second = identity_of(file);
  folder_identity_ = identity_of(status);
  return true;
}

}  // namespace vx::channel::engine::os
