#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vx::lindle {

// When the checks Lindle holds run out of time: each from the moment Lindle
// is given it, never from when it was made. Every check is given
// the same time, so they run out in the order they were made: the oldest
// check still pending is always the next one due. Answered checks are not
// taken out one by one; they fall off the front when it is looked at, so
// the entries are those of at most one deadline's worth of checks.
class check_deadlines_t {
public:
  using clock_t = std::chrono::steady_clock;

  explicit check_deadlines_t(clock_t::duration deadline) : deadline_(deadline) {}

  clock_t::duration deadline() const { return deadline_; }
  bool empty() const { return entries_.empty(); }

  // The check `serial`, made at `now`, is due one deadline later.
  void add(std::uint32_t serial, clock_t::time_point now) { entries_.push_back(entry_t{now + deadline_, serial}); }
  void clear() { entries_.clear(); }

  // When the oldest check that `pending` (a map keyed by serial) still holds
  // is due; nothing when none is. A serial comes back only after 2^32
  // checks, far more than one deadline sees, so an entry whose serial is
  // pending is that check's own.
  template <class Pending>
  std::optional<clock_t::time_point> next_due(const Pending& pending)
  {
    while (!entries_.empty() && pending.count(entries_.front().serial) == 0) entries_.pop_front();
    if (entries_.empty()) return std::nullopt;
    return entries_.front().due;
  }

  // The serial of the oldest check that `pending` still holds, when it is
  // due by `now`, its entry dropped; nothing when none is due.
  template <class Pending>
  std::optional<std::uint32_t> take_due(const Pending& pending, clock_t::time_point now)
  {
    const auto due = next_due(pending);
    if (!due || *due > now) return std::nullopt;
    const std::uint32_t serial = entries_.front().serial;
    entries_.pop_front();
    return serial;
  }

private:
  struct entry_t {
    clock_t::time_point due;
    std::uint32_t serial;
  };

  clock_t::duration deadline_;
  std::deque<entry_t> entries_;
};

}  // namespace vx::lindle
