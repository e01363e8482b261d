/*
 * Limits repeated log lines by time and counts the ones suppressed in between.
 */
#include "cf/log_throttle.hpp"

namespace vx::util {

// The interval runs from the last admitted line, not the last attempt. With 10 seconds, calls at
// 0, 3, 9 and 10 give 0, empty, empty and 2.
std::optional<std::size_t> log_throttle_t::admit(clock_t::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::size_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

std::string log_throttle_t::held_back_note(std::size_t held_back) {
  if (held_back == 0) return {};
  return " (" + std::to_string(held_back) + " more like it not logged)";
}

}  // namespace vx::util
