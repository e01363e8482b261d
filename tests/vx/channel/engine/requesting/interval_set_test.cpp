/*
 * Checks an ordered set of closed 64-bit intervals against tables of small cases. Each case builds
 * a set through insert, applies one operation and compares the whole contents, so a missed merge
 * or a stray split shows up as a different list. Intervals that overlap or touch must end up as
 * one. The insert cases also run through insert_runs, which has to agree with insert.
 */
#include "vx/channel/engine/requesting/interval_set.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine {
namespace {

// One past this value wraps to 0, so the cases that use it check that neighbour tests and merges
// hold at the end of the range.
constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

using intervals_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

interval_set_t make(const intervals_t& intervals) {
  interval_set_t set;
  for (const auto& [first, last] : intervals) set.insert(first, last);
  return set;
}

intervals_t contents(const interval_set_t& set) { return {set.begin(), set.end()}; }

struct insert_case_t {
  std::string name;
  intervals_t before;
  std::uint64_t first;
  std::uint64_t last;
  intervals_t after;
  // The interval the returned iterator must point at, which after a merge is wider than first to
  // last.
  std::pair<std::uint64_t, std::uint64_t> holding;
};

TEST(interval_set, insert_cases) {
  // In the first case 5 to 10 swallows {8, 9} and joins {11, 20} because 11 follows 10, giving {5,
  // 20}; {1, 3} stays apart since 4 is in neither.
  const std::vector<insert_case_t> cases = {
      {"absorbs every touching interval", {{1, 3}, {8, 9}, {11, 20}, {30, 31}}, 5, 10, {{1, 3}, {5, 20}, {30, 31}}, {5, 20}},
      {"into an empty set", {}, 4, 6, {{4, 6}}, {4, 6}},
      {"last below first adds first alone", {{10, 12}}, 5, 2, {{5, 5}, {10, 12}}, {5, 5}},
      {"inside an interval changes nothing", {{1, 9}}, 3, 4, {{1, 9}}, {1, 9}},
      {"extends the interval holding first", {{1, 4}}, 3, 7, {{1, 7}}, {1, 7}},
      {"joins the interval just before", {{1, 4}}, 5, 6, {{1, 6}}, {1, 6}},
      {"joins the interval just after", {{7, 9}}, 3, 6, {{3, 9}}, {3, 9}},
      {"stops before a gap of one", {{1, 2}, {8, 9}}, 3, 6, {{1, 6}, {8, 9}}, {1, 6}},
      {"swallows an interval inside and keeps the larger last", {{4, 5}, {7, 30}}, 2, 10, {{2, 30}}, {2, 30}},
      {"reaches the top of the range", {{top - 1, top}}, top - 5, top, {{top - 5, top}}, {top - 5, top}},
      {"from zero", {{2, 3}}, 0, 1, {{0, 3}}, {0, 3}},
      {"the whole range", {{5, 6}, {top, top}}, 0, top, {{0, top}}, {0, top}},
  };
  for (const auto& c : cases) {
    auto set = make(c.before);
    const auto held = set.insert(c.first, c.last);
    EXPECT_EQ(contents(set), c.after) << c.name;
    // Stops the test here on failure, because the next check dereferences held.
    ASSERT_NE(held, set.end()) << c.name;
    EXPECT_EQ(std::make_pair(held->first, held->second), c.holding) << c.name;
    // The one-pass merge of a list of runs gives the same set.
    auto merged = make(c.before);
    merged.insert_runs({{c.first, c.last}});
    EXPECT_EQ(contents(merged), c.after) << c.name << " (insert_runs)";
  }
  auto merged = make({{10, 12}, {20, 22}, {40, 50}});
  // 9 touches 10, so {3, 9} and {10, 12} become {3, 12}, and {23, 30} extends {20, 22} to {20,
  // 30}. {14, 18} stays alone because 13 and 19 are absent.
  merged.insert_runs({{0, 1}, {3, 9}, {14, 18}, {23, 30}, {60, top}});
  EXPECT_EQ(contents(merged), (intervals_t{{0, 1}, {3, 12}, {14, 18}, {20, 30}, {40, 50}, {60, top}}));
}

TEST(interval_set, insert_value_cases) {
  struct case_t {
    intervals_t before;
    std::uint64_t v;
    intervals_t after;
    bool changed;
  };
  const std::vector<case_t> cases = {
      {{{1, 3}, {5, 6}}, 4, {{1, 6}}, true},
      {{{1, 3}}, 2, {{1, 3}}, false},
      {{{1, 3}}, 4, {{1, 4}}, true},
      {{{5, 6}}, 4, {{4, 6}}, true},
      {{{1, 3}}, 7, {{1, 3}, {7, 7}}, true},
      {{{1, 3}}, 0, {{0, 3}}, true},
      {{}, 0, {{0, 0}}, true},
      {{}, top, {{top, top}}, true},
      {{{top - 2, top - 1}}, top, {{top - 2, top}}, true},
  };
  for (const auto& c : cases) {
    auto set = make(c.before);
    const auto [held, changed] = set.insert_value(c.v);
    EXPECT_EQ(contents(set), c.after) << c.v;
    EXPECT_EQ(changed, c.changed) << c.v;
    // The iterator must lead to the interval that holds v, also when v was there before and
    // nothing changed.
    EXPECT_LE(held->first, c.v);
    EXPECT_GE(held->second, c.v);
  }
}

TEST(interval_set, remove_cases) {
  struct case_t {
    intervals_t before;
    std::uint64_t v;
    intervals_t after;
    bool member;
  };
  // Removing 5 from {1, 9} splits it into {1, 4} and {6, 9}, an end value only trims, and {4, 4}
  // vanishes. At 0 and top there is no value on the far side to keep.
  const std::vector<case_t> cases = {
      {{{1, 9}}, 5, {{1, 4}, {6, 9}}, true},
      {{{1, 9}}, 1, {{2, 9}}, true},
      {{{1, 9}}, 9, {{1, 8}}, true},
      {{{4, 4}, {6, 7}}, 4, {{6, 7}}, true},
      {{{1, 3}, {6, 7}}, 5, {{1, 3}, {6, 7}}, false},
      {{}, 0, {}, false},
      {{{0, top}}, 0, {{1, top}}, true},
      {{{0, top}}, top, {{0, top - 1}}, true},
  };
  for (const auto& c : cases) {
    auto set = make(c.before);
    EXPECT_EQ(set.remove(c.v), c.member) << c.v;
    EXPECT_EQ(contents(set), c.after) << c.v;
  }
}

TEST(interval_set, lookups) {
  const auto set = make({{2, 4}, {10, 12}});
  struct case_t {
    std::uint64_t v;
    std::uint64_t found;  // first of the interval, 0 for none
    // First interval whose last is at or past v: 4 still gives {2, 4}, while 5 falls in the gap
    // and gives {10, 12}.
    std::uint64_t reaching;
    // First interval that starts strictly after v, so 2 gives 10 and not 2.
    std::uint64_t after;
  };
  const std::vector<case_t> cases = {
      {0, 0, 2, 2}, {2, 2, 2, 10}, {4, 2, 2, 10}, {5, 0, 10, 10}, {11, 10, 10, 0}, {12, 10, 10, 0}, {13, 0, 0, 0}, {top, 0, 0, 0},
  };
  // Mapping end to 0 is unambiguous here because neither interval starts at 0.
  auto first_of = [&](interval_set_t::const_iterator it) -> std::uint64_t { return it == set.end() ? 0 : it->first; };
  for (const auto& c : cases) {
    EXPECT_EQ(first_of(set.find(c.v)), c.found) << c.v;
    EXPECT_EQ(first_of(set.first_reaching(c.v)), c.reaching) << c.v;
    EXPECT_EQ(first_of(set.upper_bound(c.v)), c.after) << c.v;
  }
}

}  // namespace
}  // namespace vx::channel::engine
