/*
 * Keeps a sorted array of closed intervals that neither overlap nor touch. Lookups rest on one
 * binary search, after(), and the single-value changes start from it as well. Longer ranges first
 * place their start and then absorb the intervals they reach, while insert_runs() merges a whole
 * list in one pass. Changes may move the array, so positions are carried as indexes and iterators
 * are made afresh from them.
 */
#include "vx/channel/engine/requesting/interval_set.hpp"

#include <algorithm>
#include <limits>

namespace vx::channel::engine {

namespace {
constexpr std::uint64_t max_member = std::numeric_limits<std::uint64_t>::max();
}

std::size_t interval_set_t::after(std::uint64_t v) const {
  const auto it = std::upper_bound(intervals_.begin(), intervals_.end(), v,
                                   [](std::uint64_t value, const interval_t& i) { return value < i.first; });
  return static_cast<std::size_t>(it - intervals_.begin());
}

interval_set_t::const_iterator interval_set_t::upper_bound(std::uint64_t v) const { return begin() + after(v); }

interval_set_t::const_iterator interval_set_t::first_reaching(std::uint64_t v) const {
  const std::size_t a = after(v);
  // Only the interval just before position a can hold v: the earlier ones end before it, and the
  // later ones start after v.
  return a > 0 && intervals_[a - 1].second >= v ? begin() + (a - 1) : begin() + a;
}

interval_set_t::const_iterator interval_set_t::find(std::uint64_t v) const {
  const auto reaching = first_reaching(v);
  return reaching != end() && reaching->first <= v ? reaching : end();
}

std::pair<interval_set_t::const_iterator, bool> interval_set_t::insert_value(std::uint64_t v) {
  const std::size_t a = after(v);
  const bool has_before = a > 0;
  if (has_before && intervals_[a - 1].second >= v) return {begin() + (a - 1), false};
  // v - 1 cannot wrap here: an interval starting at or before 0 would hold 0, and the line above
  // would have returned.
  const bool joins_before = has_before && intervals_[a - 1].second == v - 1;
  const bool joins_after = a < intervals_.size() && v != max_member && intervals_[a].first == v + 1;
  if (joins_before && joins_after) {
    // v fills a gap of one: adding 4 to [1,3] and [5,8] leaves [1,8].
    intervals_[a - 1].second = intervals_[a].second;
    intervals_.erase(intervals_.begin() + a);
    return {begin() + (a - 1), true};
  }
  if (joins_before) {
    intervals_[a - 1].second = v;
    return {begin() + (a - 1), true};
  }
  if (joins_after) {
    intervals_[a].first = v;
    return {begin() + a, true};
  }
  intervals_.insert(intervals_.begin() + a, {v, v});
  return {begin() + a, true};
}

interval_set_t::const_iterator interval_set_t::insert(std::uint64_t first, std::uint64_t last) {
  const auto holding = insert_value(first).first;  // may move the array: take begin() after
  const auto i = static_cast<std::size_t>(holding - begin());
  auto& held = intervals_[i];
  if (last <= held.second) return begin() + i;
  // One past last, so that an interval merely touching the range is joined too. Adding 4 to 9 to
  // [1,3] and [10,12] first gives [1,4], then reaches 10 and ends as [1,12].
  const std::uint64_t reach = last == max_member ? max_member : last + 1;
  std::size_t j = i + 1;
  while (j < intervals_.size() && intervals_[j].first <= reach) {
    held.second = std::max(held.second, intervals_[j].second);
    ++j;
  }
  held.second = std::max(held.second, last);
  intervals_.erase(intervals_.begin() + (i + 1), intervals_.begin() + j);
  return begin() + i;
}

void interval_set_t::insert_runs(const std::vector<interval_t>& runs) {
  if (runs.empty()) return;
  // Merged from the back into the grown array, so that the array keeps its
  // storage from fault to fault; then joined where runs overlap or touch.
  std::size_t a = intervals_.size();
  std::size_t b = runs.size();
  intervals_.resize(a + b);
  // Filling from the highest slot never overwrites an unread old interval, because out stays above
  // a while runs remain. Once b is 0, the old intervals left over are already in place.
  for (std::size_t out = a + b; b > 0;) {
    // A last below first stands for first alone, as in insert().
    const interval_t run{runs[b - 1].first, std::max(runs[b - 1].first, runs[b - 1].second)};
    if (a > 0 && intervals_[a - 1].first > run.first) {
      intervals_[--out] = intervals_[--a];
    } else {
      intervals_[--out] = run;
      --b;
    }
  }
  // Intervals up to kept are final except the last, which can still grow. The test for the highest
  // number comes first because adding 1 to it would wrap to 0.
  std::size_t kept = 0;
  for (std::size_t i = 1; i < intervals_.size(); ++i) {
    auto& back = intervals_[kept];
    const auto& next = intervals_[i];
    if (back.second == max_member || next.first <= back.second + 1) {
      back.second = std::max(back.second, next.second);
    } else {
      intervals_[++kept] = next;
    }
  }
  intervals_.resize(kept + 1);
}

bool interval_set_t::remove(std::uint64_t v) {
  const auto found = find(v);
  if (found == end()) return false;
  const auto i = static_cast<std::size_t>(found - begin());
  auto& interval = intervals_[i];
  if (interval.first == interval.second) {
    intervals_.erase(intervals_.begin() + i);
  } else if (v == interval.first) {
    // The interval holds more than one number here, so neither v + 1 nor, in the next branch, v -
    // 1 can wrap.
    interval.first = v + 1;
  } else if (v == interval.second) {
    interval.second = v - 1;
  } else {
    // Copied and shortened before the insert, which may move the array and leave the reference
    // dangling. Removing 5 from [1,9] leaves [1,4] and [6,9].
    const std::uint64_t last = interval.second;
    interval.second = v - 1;
    intervals_.insert(intervals_.begin() + (i + 1), {v + 1, last});
  }
  return true;
}

}  // namespace vx::channel::engine
