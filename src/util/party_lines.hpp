#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "cf/log_sink.hpp"
#include "cf/log_throttle.hpp"
#include "share/party.hpp"

namespace vx::util {

// The lines a party can make the node write at will (a channel opened and
// closed, a session started and refused at once, a message naming nothing
// open): each kind at Info once per interval for each party, the rest at
// Debug. A party's throttles outlive its channels and links, so one that
// churns through them gains no line, and a churning party never holds back
// another's first line. Parties idle for two intervals are forgotten,
// oldest first, so only the parties of the last ones are kept; a party
// forgotten loses only its note on lines held back long ago.
template <std::size_t Kinds>
class party_lines_t {
public:
  using clock_t = log_throttle_t::clock_t;

  explicit party_lines_t(std::function<clock_t::time_point()> now = &clock_t::now,
                         clock_t::duration interval = log_throttle_t::default_interval)
      : now_(std::move(now)), interval_(interval) {}
  party_lines_t(const party_lines_t&) = delete;
  party_lines_t& operator=(const party_lines_t&) = delete;

  // Writes the parts as one line of `kind` for `party`; built only when
  // written.
  template <class... Parts>
  void line(const share::party_t& party, std::size_t kind, const Parts&... parts) {
    if (log_enabled(log_info)) {
      const clock_t::time_point now = now_();
      if (const auto held_back = throttles_of(party, now)[kind].admit(now))
        return log_parts(log_info, parts..., log_throttle_t::held_back_note(*held_back));
    }
    log_parts(log_debug, parts...);
  }

  // Parties remembered now.
  std::size_t size() const noexcept { return entries_.size(); }

private:
  struct entry_t {
    std::array<log_throttle_t, Kinds> throttles;
    clock_t::time_point used;
    typename std::list<share::party_t>::iterator place;
  };

  std::array<log_throttle_t, Kinds>& throttles_of(const share::party_t& party, clock_t::time_point now) {
    // The least recently used first: those idle this long hold back
    // nothing any more.
    while (!by_use_.empty()) {
      const auto oldest = entries_.find(by_use_.front());
      if (now - oldest->second.used < 2 * interval_) break;
      entries_.erase(oldest);
      by_use_.pop_front();
    }
    auto [entry, added] = entries_.try_emplace(party);
    if (added) {
      entry->second.throttles.fill(log_throttle_t(interval_));
      entry->second.place = by_use_.insert(by_use_.end(), party);
    } else {
      by_use_.splice(by_use_.end(), by_use_, entry->second.place);
    }
    entry->second.used = now;
    return entry->second.throttles;
  }

  std::function<clock_t::time_point()> now_;
  clock_t::duration interval_;
  std::unordered_map<share::party_t, entry_t> entries_;
  std::list<share::party_t> by_use_;
};

}  // namespace vx::util
