#include "vx/channel/engine/local_files/os_scan_files.hpp"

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
  fate_ = {};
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
  if (path != scanned_) {
    // A temporary file goes straight, as remove_temps takes it: parked at a
    // private name, it would outlive a daemon killed meanwhile, as a name the
    // next start's cleanup of the folder does not know.
    if (::unlinkat(located->folder.get(), located->name.c_str(), 0) != 0) return false;
    files_.erase(located->entry);
    return true;
  }
  const auto outcome = acts_.remove(located->folder.get(), located->name, *located->entry->second);
  note_act(located->entry, outcome);
  return outcome.done();
}

int scan_files_t::remove_scanned() {
  if (fate_.removed) return 0;
  if (scanned_.empty()) return ENOENT;
  auto located = locate(scanned_);
  if (!located || !located->present) return ENOENT;
  confirm(*located, located->status);
  const auto outcome = acts_.remove(located->folder.get(), located->name, *located->entry->second);
  note_act(located->entry, outcome);
  return outcome.error;
}

int scan_files_t::rename_scanned(const std::string& new_path) {
  if (fate_.removed || scanned_.empty()) return ENOENT;
  const auto target = split_path(new_path);
  const auto current = split_path(scanned_);
  if (!target || !current || !same_folder(target->folder, folder_)) return EPERM;
  if (target->name == current->name) return 0;
  auto located = locate(scanned_);
  if (!located || !located->present) return ENOENT;
  confirm(*located, located->status);
  return rename_scanned_to(*located, new_path, target->name).error;
}

act_outcome_t scan_files_t::rename_scanned_to(located_t& located, const std::string& to_path,
                                              const std::string& to_name) {
  descriptor_t folder = open_scanned_folder();
  if (!folder) return {name_holds_k::file, file_at_k::name, {}, ENOENT};
  const auto outcome = acts_.rename(located.folder.get(), located.name, *located.entry->second, folder.get(), to_name);
  if (outcome.done())
    rename_entry(located.entry, to_path);
  else
    note_act(located.entry, outcome);
  return outcome;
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
    return rename_scanned_to(*from, dest, split->name).done();
  }
  // A temporary file, the cured copy, replaces the scanned file under its
  // name, and is no larger than the scanned file may be.
  if (scanned_.empty() || dest != scanned_) return false;
  if (size_limit_ && static_cast<std::uint64_t>(from->status.st_size) > *size_limit_) return false;
  auto to = locate(dest);
  if (!to || !to->present) return false;
  confirm(*to, to->status);
  return replace(*from, *to);
}

bool scan_files_t::replace(located_t& from, located_t& to) {
  // Both checked on descriptors, so owner, mode and ACL go to the copy and
  // come from the file, whatever their names refer to by then.
  auto copy = open_in(from, O_RDONLY);
  auto file = open_in(to, O_RDONLY);
  if (!copy || !file) return false;
  const auto copy_identity = identity_of(copy->status);
  const auto outcome = acts_.replace(to.folder.get(), to.name, *to.entry->second, file->descriptor.get(),
                                     {copy->descriptor.get(), copy_identity, from.folder.get(), from.name});
  if (outcome.name != name_holds_k::copy) {
    note_act(to.entry, outcome);
    return false;
  }
  // The daemon's exchange put the copy under the scanned name; the act took
  // its temporary name.
  files_.erase(from.entry);
  const std::string path = to.entry->first;
  if (outcome.done()) {
    files_.erase(to.entry);
    fate_.replaced = true;
  } else {
    // The file did not go: it is where the act left it, and the name holds the copy.
    note_act(to.entry, outcome);
    files_.erase(path);
    fate_.act_error = outcome.error;
  }
  // The copy is the scanned file from now on, unless the file is still known
  // under another name.
  if (scanned_.empty() || scanned_ == path) {
    files_[path] = copy_identity;
    if (!is_scanned(copy_identity)) scanned_identities_.push_back(copy_identity);
    scanned_ = path;
  }
  return outcome.done();
}

void scan_files_t::note_act(files_t::iterator entry, const act_outcome_t& outcome) {
  const bool scanned = entry->first == scanned_;
  switch (outcome.file) {
    case file_at_k::name:
    case file_at_k::new_name:
      return;
    case file_at_k::removed:
      files_.erase(entry);
      if (!scanned) return;
      scanned_.clear();
      fate_.removed = true;
      return;
    case file_at_k::private_name: {
      // Left out of its name (logged): known where it is.
      const auto split = split_path(entry->first);
      if (!split) return;
      if (scanned) {
        fate_.act_error = outcome.error;
        fate_.bytes_elsewhere = fate_.bytes_elsewhere || outcome.error == EMLINK;
      }
      rename_entry(entry, entry->first.substr(0, entry->first.size() - split->name.size()) + outcome.file_name);
      return;
    }
    case file_at_k::other_link:
    case file_at_k::elsewhere:
      // Another file stood where the act looked, and the act never moved the
      // file itself: its name check refuses that other file from now on.
      if (outcome.file == file_at_k::elsewhere && outcome.file_name.empty()) return;
      files_.erase(entry);
      if (!scanned) return;
      scanned_.clear();
      fate_.act_error = outcome.error;
      fate_.bytes_elsewhere = true;
      return;
  }
}

void scan_files_t::rename_entry(files_t::iterator entry, const std::string& path) {
  const auto identity = entry->second;
  const bool scanned = entry->first == scanned_;
  files_.erase(entry);
  files_[path] = identity;
  if (identity && !is_scanned(*identity) && scanned) scanned_identities_.push_back(*identity);
  if (scanned) scanned_ = path;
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
