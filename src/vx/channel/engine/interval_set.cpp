/*
 * Holds a set of 64-bit numbers as closed intervals, in a map from the first value of each to its
 * last. The operations here keep the intervals disjoint and never touching: neighbours such as
 * [1,2] and [3,5] become one. Lookups rely on this, as only the last interval starting at or below
 * a value can hold it.
 */
#include "vx/channel/engine/interval_set.hpp"

#include <algorithm>
#include <limits>

namespace vx::channel::engine {

namespace {
constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
}

interval_set_t::const_iterator interval_set_t::find(std::uint64_t v) const {
  auto it = intervals_.upper_bound(v);
  if (it == intervals_.begin()) return intervals_.end();
  --it;
  return it->second >= v ? it : intervals_.end();
}

// Gives the interval holding v, else the first one above it, else the end.
interval_set_t::const_iterator interval_set_t::first_reaching(std::uint64_t v) const {
  auto after = intervals_.upper_bound(v);
  if (after != intervals_.begin()) {
    auto before = std::prev(after);
    if (before->second >= v) return before;
  }
  return after;
}

std::pair<interval_set_t::const_iterator, bool> interval_set_t::insert_value(std::uint64_t v) {
  auto after = intervals_.upper_bound(v);
  map_t::iterator before = intervals_.end();
  if (after != intervals_.begin()) {
    before = std::prev(after);
    if (before->second >= v) return {before, false};
  }
  // For v of 0 the subtraction is never reached: an interval starting at or below 0 holds 0 and
  // was returned above.
  const bool joins_before = before != intervals_.end() && before->second == v - 1;
  const bool joins_after = after != intervals_.end() && v != top && after->first == v + 1;
  if (joins_before && joins_after) {
    before->second = after->second;
    intervals_.erase(after);
    return {before, true};
  }
  if (joins_before) {
    before->second = v;
    return {before, true};
  }
  if (joins_after) {
    const std::uint64_t last = after->second;
    // A map key cannot change, so an interval with a new first value is erased and put in again.
    intervals_.erase(after);
    return {intervals_.emplace(v, last).first, true};
  }
  return {intervals_.emplace(v, v).first, true};
}

interval_set_t::const_iterator interval_set_t::insert(std::uint64_t first, std::uint64_t last) {
  auto held = insert_value(first).first;
  if (last <= held->second) return held;
  // An empty erase turns the const iterator into a mutable one in O(1).
  auto it = intervals_.erase(held, held);
  // One past last, so that a touching interval joins too, without wrapping at the top value.
  // Inserting 3 to 5 into [1,2] [6,8] first makes [1,3], then reach 6 takes in [6,8] and leaves
  // [1,8].
  const std::uint64_t reach = last == top ? top : last + 1;
  auto next = std::next(it);
  while (next != intervals_.end() && next->first <= reach) {
    it->second = std::max(it->second, next->second);
    next = intervals_.erase(next);
  }
  it->second = std::max(it->second, last);
  return it;
}

bool interval_set_t::remove(std::uint64_t v) {
  auto found = find(v);
  if (found == intervals_.end()) return false;
  auto it = intervals_.erase(found, found);
  const std::uint64_t first = it->first;
  const std::uint64_t last = it->second;
  // From [3,7], removing 3 leaves [4,7], 7 leaves [3,6], and 5 leaves [3,4] [6,7]. Single values
  // go first, so the steps by one below cannot produce an empty or wrapped interval.
  if (first == last) {
    intervals_.erase(it);
  } else if (v == first) {
    intervals_.erase(it);
    intervals_.emplace(first + 1, last);
  } else if (v == last) {
    it->second = last - 1;
  } else {
    it->second = v - 1;
    intervals_.emplace(v + 1, last);
  }
  return true;
}

}  // namespace vx::channel::engine
