/*
 * Splits and compares paths, and reads status and bytes through descriptors, so that callers can
 * hold a folder open and match a name in it by device and inode. The helpers throw nothing for a
 * failed system call but return false or an empty descriptor.
 */
#include "vx/channel/engine/local_files/os_filesystem.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace vx::channel::engine::os {

file_identity_t identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// "a/b/c.txt" gives "a/b" and "c.txt"; "/c.txt" keeps "/" as its folder.
std::optional<split_path_t> split_path(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string folder = p.parent_path().string();
  if (folder.empty()) folder = ".";
  return split_path_t{std::move(folder), name};
}

bool same_folder(const std::string& a, const std::string& b) {
  // Compares text without resolving anything: "/a//b" equals "/a/b", but "/a/./b" does not.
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
    // pread leaves the file offset alone. A `buf` of 100000 bytes takes a read of at most 65536,
    // then the remaining 34464; a file that ends early reads 0 and fails the match.
    const ssize_t n = ::pread(fd, chunk, std::min(sizeof chunk, buf.size() - done), static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || buf.compare(done, static_cast<std::size_t>(n), chunk, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vx::channel::engine::os
