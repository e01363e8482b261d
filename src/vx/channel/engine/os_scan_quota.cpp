/*
 * Checks the descriptors and temporary-file bytes that scans hold against configured limits. The
 * may_ methods only test, and release() and account() then change the counts they test against.
 * The descriptor limit is passed in by the caller, and descriptor_limit() supplies one from the
 * configuration or the process.
 */
#include "vx/channel/engine/os_scan_quota.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <sys/resource.h>

#include "cf/log_sink.hpp"

namespace vx::channel::engine::os {

namespace {

link::startup_limits_t reserve_of(const scan_quota_limits_t& limits) {
  link::startup_limits_t startup;
  startup.descriptor_reserve = limits.descriptor_reserve;
  return startup;
}

void say_met(util::log_throttle_t& throttle, const char* text) {
  util::log_throttled(throttle, util::log_warning, text);
}

}  // namespace

scan_quota_t::scan_quota_t(const scan_quota_limits_t& limits) : limits_(limits), reserve_(reserve_of(limits)) {}

bool scan_quota_t::may_open(std::size_t descriptor_limit) const {
  // A divisor of 0 counts as 1. With a limit of 1024 and a divisor of 4, the 256th descriptor is
  // allowed and the 257th refused.
  return descriptors_ < descriptor_limit / std::max<std::size_t>(limits_.descriptor_divisor, 1);
}

bool scan_quota_t::may_hold(int descriptor, std::size_t descriptor_limit) const {
  return may_open(descriptor_limit) && descriptor >= 0 &&
         static_cast<std::size_t>(descriptor) < reserve_.descriptor_ceiling(descriptor_limit);
}

// Stops at zero, since the unsigned count would otherwise wrap and refuse every later open.
void scan_quota_t::release(std::size_t count) { descriptors_ -= std::min(count, descriptors_); }

bool scan_quota_t::may_allocate(std::uint64_t more) const {
  // The first test keeps the subtraction from wrapping when the count is already above the limit.
  return temp_bytes_ <= limits_.temp_bytes && more <= limits_.temp_bytes - temp_bytes_;
}

// Replaces a file's old size with its new one: 100 to 250 adds 150.
void scan_quota_t::account(std::uint64_t before, std::uint64_t after) {
  temp_bytes_ -= std::min(before, temp_bytes_);
  temp_bytes_ += after;
}

std::size_t scan_quota_t::descriptor_limit() const {
  if (limits_.descriptor_limit != 0) return limits_.descriptor_limit;
  rlimit limit{};
  // An unlimited, unreadable or larger limit becomes the highest int, as descriptors are ints.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<std::size_t>(limit.rlim_cur);
}

void scan_quota_t::note_descriptors_met() {
  say_met(descriptors_log_, "Remote scan: the engines of all scans hold every descriptor they may; a callback is refused");
}

void scan_quota_t::note_bytes_met() {
  say_met(bytes_log_, "Remote scan: the temporary files of all scans take every byte they may; a callback is refused");
}

}  // namespace vx::channel::engine::os
