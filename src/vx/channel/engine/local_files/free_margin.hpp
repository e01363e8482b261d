#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace vx::channel::engine {

// The free space that temporary and aux files leave on their file system,
// which `temp_dir` commonly shares with the host's other programs: the
// smaller of 1 GiB and 5 % of the file system. Past it the write that would
// take more fails as at the byte bounds.
inline constexpr std::uint64_t max_free_margin = std::uint64_t{1} << 30;
inline constexpr std::uint64_t free_margin_percent = 5;

// A file system's size and the bytes that programs without privileges may
// still take of it.
struct disk_space_t {
  std::uint64_t size = 0;
  std::uint64_t available = 0;
};

// The free space a file system of `size` bytes keeps.
constexpr std::uint64_t free_margin(std::uint64_t size) {
  // In two parts, so that no size overflows.
  const std::uint64_t share = size / 100 * free_margin_percent + size % 100 * free_margin_percent / 100;
  return share < max_free_margin ? share : max_free_margin;
}

// Whether `more` bytes may be taken of a file system with `space` and leave
// its margin free; never when its space is unknown.
inline bool leaves_free_margin(const std::optional<disk_space_t>& space, std::uint64_t more) {
  if (!space) return false;
  const std::uint64_t margin = free_margin(space->size);
  return space->available >= margin && more <= space->available - margin;
}

// The bytes a write of `length` bytes at `offset` may take on disk: every
// block of `block` bytes it touches, since a write into a hole takes whole
// blocks however few bytes it brings.
constexpr std::uint64_t bytes_touched(std::uint64_t offset, std::uint64_t length, std::uint64_t block) {
  if (length == 0 || block == 0) return length;
  const std::uint64_t first = offset / block;
  const std::uint64_t last = offset / block + (offset % block + length - 1) / block;
  return (last - first + 1) * block;
}

// What `more` bytes would leave of a file system's margin: room, no room, or
// unknown when its space could not be read; each refuses all but room.
enum class room_t { room, no_room, unknown };
inline room_t room_for(const std::optional<disk_space_t>& space, std::uint64_t more) {
  if (!space) return room_t::unknown;
  return leaves_free_margin(space, more) ? room_t::room : room_t::no_room;
}

// Reads the space of the file system that holds `path`; tests give their own.
using disk_space_reader_t = std::function<std::optional<disk_space_t>(const std::string& path)>;

// statvfs; empty when it fails. Header-only: a source file of its own would
// change how this folder's files are batched together.
inline std::optional<disk_space_t> read_disk_space(const std::string& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  const auto bytes = [&status](std::uint64_t blocks) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(blocks, std::uint64_t{status.f_frsize}, &total))
      return std::numeric_limits<std::uint64_t>::max();
    return total;
  };
  // f_bavail, not f_bfree: the blocks kept for root are not other programs' room.
  return disk_space_t{bytes(status.f_blocks), bytes(status.f_bavail)};
}

}  // namespace vx::channel::engine
