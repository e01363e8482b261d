#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cf/log_throttle.hpp"
#include "vx/channel/engine/local_files/free_margin.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::channel::engine::os {

// What the engines of all scans of this node may hold together, whichever
// uplink runs them, so that many scans held open at once cannot take the
// descriptors or the disk the rest of the daemon needs. A real engine keeps
// a few files open and writes one cured copy per scan, and a node runs a few
// scans at once.
// All scans' callbacks hold at most this fraction of RLIMIT_NOFILE (a
// quarter), and never a descriptor the peer reserve keeps for links, OrsaD
// and local clients (io::descriptor_ceiling).
inline constexpr std::size_t callback_descriptor_divisor = 4;
// Bytes all scans' temporary files take on disk together, counted in
// allocated blocks; they also leave their file system's free margin.
inline constexpr std::uint64_t max_temp_bytes = std::uint64_t{4} << 30;

struct scan_quota_limits_t {
  std::uint64_t temp_bytes = max_temp_bytes;
  std::size_t descriptor_divisor = callback_descriptor_divisor;
  std::size_t descriptor_reserve = link::peer_descriptor_reserve;
  // RLIMIT_NOFILE at the time of each opening when 0.
  std::size_t descriptor_limit = 0;
};

// The node's account of the descriptors and temporary bytes all scans'
// callbacks hold. The decisions are pure: the caller passes the descriptor
// and the limit and says what it took and gave back.
class scan_quota_t {
public:
  // `disk_space` reads the free space of the temporary files' file system.
  explicit scan_quota_t(const scan_quota_limits_t& limits = {}, disk_space_reader_t disk_space = read_disk_space);

  // Whether one more descriptor may be opened while the process may hold
  // `descriptor_limit`.
  bool may_open(std::size_t descriptor_limit) const;
  // Whether a callback may keep the descriptor it just opened.
  bool may_hold(int descriptor, std::size_t descriptor_limit) const;
  void hold() { ++descriptors_; }
  void release(std::size_t count = 1);
  std::size_t descriptors() const { return descriptors_; }

  // Whether temporary files may take `more` bytes beyond what they take now.
  bool may_allocate(std::uint64_t more) const;
  // Whether temporary files in `folder` may take `more` bytes beyond what
  // they take now: within the node's bytes and leaving the free margin of
  // the folder's file system, read now. A refusal is noted at its bound.
  bool may_grow(std::uint64_t more, const std::string& folder);
  // A temporary file took `before` bytes on disk and now takes `after`.
  void account(std::uint64_t before, std::uint64_t after);
  std::uint64_t temp_bytes() const { return temp_bytes_; }

  // RLIMIT_NOFILE now, or the limit the test gave.
  std::size_t descriptor_limit() const;

  // A callback was refused at a bound of the node: logged at most once per
  // interval for each bound.
  void note_descriptors_met();
  void note_bytes_met();
  void note_margin_met();

private:
  scan_quota_limits_t limits_;
  disk_space_reader_t disk_space_;
  std::size_t descriptors_ = 0;
  std::uint64_t temp_bytes_ = 0;
  util::log_throttle_t descriptors_log_;
  util::log_throttle_t bytes_log_;
  util::log_throttle_t margin_log_;
  util::log_throttle_t space_log_;
};

}  // namespace vx::channel::engine::os
