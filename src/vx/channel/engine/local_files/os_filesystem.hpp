#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <boost/beast/core/file_posix.hpp>

#include "vx/channel/engine/local_files/os_descriptor.hpp"

// Small helpers on local files that the scan's file operations share: which
// file a name refers to, paths split into folder and name, and status reads
// that never follow a final symbolic link.
namespace vx::channel::engine::os {

using file_t = boost::beast::file_posix;

// Which file a name refers to, whatever the name.
struct file_identity_t {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const file_identity_t&, const file_identity_t&) = default;
};

file_identity_t identity_of(const struct stat& status);

// A path split into its folder ("." for a bare name) and its last component.
struct split_path_t {
  std::string folder;
  std::string name;
};
// Empty when the path ends without a name (empty, "/", "x/", "x/..", ".").
std::optional<split_path_t> split_path(const std::string& path);
// Whether two folders of split paths are the same path, element by element.
bool same_folder(const std::string& a, const std::string& b);

// Opens a folder to act relative to it; none when it cannot be opened.
descriptor_t open_folder(const std::string& folder);
// Status of a name in a folder, not following a final symbolic link.
bool status_in(int folder, const std::string& name, struct stat& status);
bool status_of(int fd, struct stat& status);
// Clears O_NONBLOCK on a descriptor opened non-blocking to learn its type.
bool make_blocking(int fd);
// Whether the file holds `buf` at `pos` already.
bool holds_bytes(int fd, std::uint64_t pos, const std::string& buf);

}  // namespace vx::channel::engine::os
