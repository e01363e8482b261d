/*
 * Keeps running totals of descriptors and temporary bytes and decides whether one more request
 * fits. The questions change neither total, so callers must report through hold, release and
 * account what they really took or gave back. may_grow goes further than the pure checks and reads
 * the folder's free space. Each reason to refuse has its own log throttle, so one bound being met
 * does not silence another.
 */
#include "vx/channel/engine/local_files/os_scan_quota.hpp"

#include <algorithm>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/descriptor_limit.hpp"

namespace vx::channel::engine::os {

scan_quota_t::scan_quota_t(const scan_quota_limits_t& limits, disk_space_reader_t disk_space)
    : limits_(limits), disk_space_(std::move(disk_space)) {}

bool scan_quota_t::may_open(std::size_t descriptor_limit) const {
  // A divisor of 0 counts as 1, which avoids dividing by zero. With a limit of 1024 and a divisor
  // of 4, 255 held descriptors allow one more and 256 do not.
  return descriptors_ < descriptor_limit / std::max<std::size_t>(limits_.descriptor_divisor, 1);
}

bool scan_quota_t::may_hold(int descriptor, std::size_t descriptor_limit) const {
  // The descriptor in question must not be counted by hold yet, or it would be weighed twice.
  return may_open(descriptor_limit) && descriptor >= 0 &&
         static_cast<std::size_t>(descriptor) < io::descriptor_ceiling(descriptor_limit, limits_.descriptor_reserve);
}

// Releasing more than is held stops at 0; the unsigned count would otherwise wrap and refuse every
// opening.
void scan_quota_t::release(std::size_t count) { descriptors_ -= std::min(count, descriptors_); }

bool scan_quota_t::may_allocate(std::uint64_t more) const {
  // Subtracting from the limit avoids overflow in a sum with `more`. The first test keeps that
  // subtraction from wrapping, since account may carry the total past the limit.
  return temp_bytes_ <= limits_.temp_bytes && more <= limits_.temp_bytes - temp_bytes_;
}

bool scan_quota_t::may_grow(std::uint64_t more, const std::string& folder) {
  if (!may_allocate(more)) {
    note_bytes_met();
    return false;
  }
  // Growth by nothing needs no disk reading, so it passes even when the free margin is used up.
  if (more == 0) return true;
  switch (room_for(disk_space_(folder), more)) {
  case room_t::room:
    return true;
  case room_t::no_room:
    note_margin_met();
    return false;
  case room_t::unknown:
    util::log_throttled(space_log_, util::log_warning,
                        "Remote scan: the free space of the temporary files' file system cannot be read; a callback "
                        "is refused");
    return false;
  }
  return false;
}

void scan_quota_t::account(std::uint64_t before, std::uint64_t after) {
  // The old size goes first, clamped at 0, then the new one is added: a total of 100 with a file
  // going from 30 to 50 becomes 120.
  temp_bytes_ -= std::min(before, temp_bytes_);
  temp_bytes_ += after;
}

std::size_t scan_quota_t::descriptor_limit() const {
  return limits_.descriptor_limit != 0 ? limits_.descriptor_limit : io::descriptor_limit();
}

void scan_quota_t::note_descriptors_met() {
  util::log_throttled(descriptors_log_, util::log_warning,
                      "Remote scan: the engines of all scans hold every descriptor they may; a callback is refused");
}

void scan_quota_t::note_bytes_met() {
  util::log_throttled(bytes_log_, util::log_warning,
                      "Remote scan: the temporary files of all scans take every byte they may; a callback is refused");
}

void scan_quota_t::note_margin_met() {
  util::log_throttled(margin_log_, util::log_warning,
                      "Remote scan: the temporary files' file system has no more room than the free space it keeps "
                      "for other programs; a callback is refused");
}

}  // namespace vx::channel::engine::os
