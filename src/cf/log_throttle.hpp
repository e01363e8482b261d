#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "cf/log_sink.hpp"

namespace vx::util {

// Lets one line of a kind through per interval, so that a flood of the same
// event (a peer reconnecting in a loop, an accept failing until descriptors
// come back) costs a line now and then instead of one each time.
class log_throttle_t {
public:
  using clock_t = std::chrono::steady_clock;

  // A line of one kind at most this often.
  static constexpr std::chrono::seconds default_interval{10};

  explicit log_throttle_t(clock_t::duration interval = default_interval) : interval_(interval) {}

  // Empty while the line is held back; otherwise how many lines of the kind
  // were held back since the last one that went out.
  std::optional<std::size_t> admit(clock_t::time_point now = clock_t::now());

  // What an admitted line adds about the ones held back before it.
  static std::string held_back_note(std::size_t held_back);

private:
  clock_t::duration interval_;
  std::optional<clock_t::time_point> last_;
  std::size_t held_back_ = 0;
};

// Writes the parts as one line at level when the throttle lets it through,
// with what was held back before it; the line is built only then.
template <class... Parts>
void log_throttled_at(log_throttle_t::clock_t::time_point now, log_throttle_t& throttle, log_level_t level,
                      const Parts&... parts) {
  if (!log_enabled(level)) return;
  if (const auto held_back = throttle.admit(now))
    log_parts(level, parts..., log_throttle_t::held_back_note(*held_back));
}

template <class... Parts>
void log_throttled(log_throttle_t& throttle, log_level_t level, const Parts&... parts) {
  log_throttled_at(log_throttle_t::clock_t::now(), throttle, level, parts...);
}

}  // namespace vx::util
