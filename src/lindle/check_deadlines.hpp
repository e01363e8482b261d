#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>

namespace vx::lindle {

// When the checks a service holds run out of time: each from the moment
// the service is given it, never from when it was made. Every check is given
// the same time, so they run out in the order they were made: the oldest
// check still pending is always the next one due. A check's entry goes
// when it is answered (remove), so the entries are those of the checks
// pending, however fast they come and go.
class check_deadlines_t {
  struct entry_t {
    std::chrono::steady_clock::time_point due;
    std::uint32_t serial;
  };

public:
  using clock_t = std::chrono::steady_clock;
  // A check's entry, kept by its owner until it is answered or taken due.
  using handle_t = std::list<entry_t>::iterator;

  explicit check_deadlines_t(clock_t::duration deadline) : deadline_(deadline) {}

  clock_t::duration deadline() const { return deadline_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The check `serial`, made at `now`, is due one deadline later.
  [[nodiscard]] handle_t add(std::uint32_t serial, clock_t::time_point now)
  {
    return entries_.insert(entries_.end(), entry_t{now + deadline_, serial});
  }
  // The check was answered, or is given up.
  void remove(handle_t entry) { entries_.erase(entry); }
  void clear() { entries_.clear(); }

  // When the oldest check pending is due; nothing when none is.
  std::optional<clock_t::time_point> next_due() const
  {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().due;
  }

  // The serial of the oldest check pending, when it is due by `now`, its
  // entry dropped; nothing when none is due.
  std::optional<std::uint32_t> take_due(clock_t::time_point now)
  {
    if (entries_.empty() || entries_.front().due > now) return std::nullopt;
    const std::uint32_t serial = entries_.front().serial;
    entries_.pop_front();
    return serial;
  }

private:
  clock_t::duration deadline_;
  std::list<entry_t> entries_;
};

}  // namespace vx::lindle
