/*
 * Checks the reduction of missed byte regions to a bounded number of spans, and the joining of
 * runs across their gaps. Tables give offsets and sizes, which are turned into protobuf regions
 * and passed to fault_spans. Its result goes through one shared cover check, and through an exact
 * comparison where the layout is pinned. Random lists use the cover check alone, while
 * join_nearest is compared exactly on plain pairs.
 */
#include "vx/channel/engine/fault_spans.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine {
namespace {

// Spans exclude their end, so with this limit the last byte that can be covered is no_end - 1.
constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

using pairs_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

google::protobuf::RepeatedPtrField<zt::Region> region_list(const pairs_t& list) {
  google::protobuf::RepeatedPtrField<zt::Region> out;
  for (const auto& [offset, size] : list) {
    auto* r = out.Add();
    r->set_offset(offset);
    r->set_size(size);
  }
  return out;
}

// Every missed byte below the limit lies in a span; spans ascend, apart.
void expect_cover(const pairs_t& missed, std::uint64_t limit, const std::vector<span_t>& spans, std::size_t max) {
  // A failed ASSERT leaves only this helper; the caller still goes on to its own comparison.
  ASSERT_LE(spans.size(), max);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LT(spans[i].first, spans[i].second);
    // Strictly greater: spans that merely touch, such as 0-5 and 5-9, fail because they should be
    // one.
    if (i > 0) {
      EXPECT_GT(spans[i].first, spans[i - 1].second) << "spans must be apart";
    }
  }
  for (const auto& [offset, size] : missed) {
    if (size == 0 || offset >= limit) continue;
    // Compared by subtraction because offset + size could wrap around; the skip above keeps limit
    // - offset positive. With limit 100, region 90+50 has 50 > 10 and ends at 100.
    const std::uint64_t end = size > limit - offset ? limit : offset + size;
    bool inside = false;
    for (const auto& [first, span_end] : spans) inside = inside || (first <= offset && end <= span_end);
    EXPECT_TRUE(inside) << offset << "+" << size;
  }
}

TEST(fault_spans, cover_every_missed_byte_in_at_most_max_spans) {
  struct case_t {
    std::string name;
    pairs_t missed;
    std::uint64_t limit;
    std::size_t max;
    std::vector<span_t> expected;  // empty: only the cover is checked
  };
  // Missed pairs are offset and size, expected pairs are first and end: 30+40 ends at 70, where
  // 70+10 starts, so that case gives 0-80.
  const std::vector<case_t> cases = {
      {"nothing", {}, 100, 4, {}},
      {"empty and past the end", {{5, 0}, {100, 3}, {200, 1}}, 100, 4, {}},
      {"one region", {{10, 5}}, 100, 4, {{10, 15}}},
      {"cut at the limit", {{90, 50}}, 100, 4, {{90, 100}}},
      // Slices widen from the first offset, doubling, until the list fits.
      {"slices as narrow as fit", {{0, 1}, {3, 1}, {6, 1}, {7, 2}}, 100, 4, {{0, 1}, {3, 4}, {6, 9}}},
      {"a slice each", {{0, 1}, {30, 1}, {60, 1}, {90, 1}}, 100, 4, {{0, 31}, {60, 61}, {90, 91}}},
      {"one slice holds two", {{0, 1}, {10, 1}, {60, 1}, {99, 1}}, 100, 2, {{0, 61}, {99, 100}}},
      {"overlapping slices join", {{0, 60}, {30, 40}, {70, 10}}, 100, 3, {{0, 80}}},
      {"unordered", {{90, 1}, {0, 1}, {45, 10}, {44, 2}}, 100, 2, {}},
      {"the whole range", {{0, no_end}, {no_end - 1, 1}}, no_end, 3, {}},
      {"one slice", {{3, 1}, {50, 1}, {7, 2}}, 100, 1, {{3, 51}}},
      // Slices as wide as the whole number range.
      {"one span over the whole range", {{0, no_end}}, no_end, 1, {{0, no_end}}},
      {"one span from both ends", {{no_end - 1, 1}, {0, 1}}, no_end, 1, {{0, no_end}}},
      {"two spans over the whole range", {{no_end - 1, 1}, {0, 1}}, no_end, 2, {}},
      {"two spans from the bottom up", {{0, 1}, {no_end - 1, 1}}, no_end, 2, {{0, 1}, {no_end - 1, no_end}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = fault_spans(region_list(c.missed), c.limit, c.max);
    expect_cover(c.missed, c.limit, spans, c.max);
    // An empty expectation is compared only when nothing was missed.
    if (!c.expected.empty() || c.missed.empty()) {
      EXPECT_EQ(spans, c.expected);
    }
  }
}

TEST(fault_spans, random_lists_are_covered) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t limit = 1 + random() % 1000000;
    const std::size_t max = 1 + random() % 64;
    pairs_t missed;
    // The count is drawn once, in the initialiser. Offsets may reach past the limit and sizes may
    // be 0, so skipped and cut regions occur too.
    for (int i = 0, n = static_cast<int>(random() % 500); i < n; ++i)
      missed.emplace_back(random() % (limit + 100), random() % 3000);
    expect_cover(missed, limit, fault_spans(region_list(missed), limit, max), max);
  }
}

TEST(join_nearest, joins_across_the_smallest_gaps_first) {
  struct case_t {
    pairs_t runs;
    std::size_t max;
    pairs_t expected;
  };
  // In the third case the gaps are 4, 2 and 11; two joins are needed, so 2 and then 4 close,
  // leaving 0-9 and 20-21.
  const std::vector<case_t> cases = {
      {{}, 2, {}},
      {{{0, 1}, {5, 6}}, 2, {{0, 1}, {5, 6}}},
      {{{0, 1}, {5, 6}, {8, 9}, {20, 21}}, 2, {{0, 9}, {20, 21}}},
      {{{0, 1}, {5, 6}, {8, 9}, {20, 21}}, 1, {{0, 21}}},
      // Equal gaps: joined from the front, only as many as needed.
      {{{0, 0}, {2, 2}, {4, 4}, {6, 6}}, 3, {{0, 2}, {4, 4}, {6, 6}}},
      {{{0, 0}, {2, 2}, {4, 4}, {6, 6}}, 2, {{0, 4}, {6, 6}}},
      {{{0, 0}, {10, 10}, {12, 12}, {14, 14}}, 2, {{0, 0}, {10, 14}}},
  };
  for (const auto& c : cases) {
    // join_nearest changes its argument in place, and the table is const.
    auto runs = c.runs;
    join_nearest(runs, c.max);
    EXPECT_EQ(runs, c.expected);
  }
}

}  // namespace
}  // namespace vx::channel::engine
