#include "vx/channel/engine/os_scan_files.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vx::channel::engine::os {

void scan_files_t::set_scanned(const std::string& path, std::optional<file_identity_t> identity) {
  if (!scanned_.empty()) files_.erase(scanned_);
  scanned_.clear();
  folder_.clear();
  folder_identity_.reset();
  const auto split = split_path(path);
  if (!split) return;
  scanned_ = path;
  folder_ = split->folder;
  files_[path] = identity;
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
  if (located.entry->first == scanned_ && !folder_identity_) {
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
  auto located = locate(path);
  if (!located || !located->present) return std::nullopt;
  return open_in(*located, access);
}

std::optional<scan_files_t::opened_t> scan_files_t::create(const std::string& path) {
  auto located = locate(path);
  if (!located) return std::nullopt;
  std::optional<opened_t> opened;
  if (located->present) {
    opened = open_in(*located, O_RDWR);
  } else if (!located->entry->second) {
    opened = open_in(*located, O_RDWR | O_CREAT | O_EXCL);
  }
  if (!opened || ::ftruncate(opened->descriptor.get(), 0) != 0) return std::nullopt;
  opened->status.st_size = 0;
  return opened;
}

bool scan_files_t::remove(const std::string& path) {
  auto located = locate(path);
  if (!located || !located->present) return false;
  confirm(*located, located->status);
  if (::unlinkat(located->folder.get(), located->name.c_str(), 0) != 0) return false;
  files_.erase(located->entry);
  if (scanned_ == path) scanned_.clear();
  return true;
}

std::optional<mode_t> scan_files_t::mode_of(const std::string& path) {
  auto located = locate(path);
  if (!located || !located->present) return std::nullopt;
  confirm(*located, located->status);
  return located->status.st_mode;
}

bool scan_files_t::rename(const std::string& src, const std::string& dest) {
  auto from = locate(src);
  if (!from || !from->present) return false;
  confirm(*from, from->status);
  if (dest == src) return true;

  // Onto a file of the scan, which it replaces, or onto a new name in the
  // scanned file's folder, which must stay new.
  std::optional<located_t> to;
  if (allows(dest)) {
    to = locate(dest);
    if (to && !to->present) to.reset();
  }
  descriptor_t new_folder;
  std::string new_name;
  unsigned int flags = 0;
  if (to) {
    confirm(*to, to->status);
    new_folder = std::move(to->folder);
    new_name = to->name;
  } else {
    const auto split = split_path(dest);
    if (!split || folder_.empty() || !same_folder(split->folder, folder_)) return false;
    new_folder = open_scanned_folder();
    if (!new_folder) return false;
    new_name = split->name;
    flags = RENAME_NOREPLACE;
  }
  if (::renameat2(from->folder.get(), from->name.c_str(), new_folder.get(), new_name.c_str(), flags) != 0) return false;

  const auto identity = from->entry->second;
  files_.erase(from->entry);
  files_[dest] = identity;
  if (scanned_ == src) scanned_ = dest;
  return true;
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
