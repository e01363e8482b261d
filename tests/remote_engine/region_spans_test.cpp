#include "remote_engine/region_spans.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::remote_engine {
namespace {

using pairs_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Regions at 2^17, 2^18, ... 2^63: each makes full slices double again.
pairs_t ever_further() {
  pairs_t out;
  for (int bit = 17; bit < 64; ++bit) out.emplace_back(std::uint64_t{1} << bit, 1);
  return out;
}

// A list chosen to make the slices double as often as it can moves only the
// slices that hold a span, a few times each; a pass over all 65,536 slices
// per doubling (up to 64 of them per list) let a frame of such lists, each
// started afresh by a rival member, stall the loop for seconds.
TEST(span_merger, doubling_moves_only_the_slices_that_hold_a_span) {
  const std::size_t max = max_fault_regions;
  struct case_t {
    const char* name;
    pairs_t regions;
  };
  std::vector<case_t> cases = {{"one region, then ever further ones", {{0, 1}}},
                               {"every slice held, then ever further ones", {}},
                               {"below the first, ever further down", {}},
                               {"the last slice taken again before each doubling", {{0, 1}}}};
  for (std::uint64_t i = 0; i < max; ++i) cases[1].regions.emplace_back(i, 1);
  for (auto& c : {&cases[0], &cases[1]})
    for (const auto& r : ever_further()) c->regions.push_back(r);
  const std::uint64_t top = ~std::uint64_t{0} - 1;
  cases[2].regions.emplace_back(top, 1);
  for (int bit = 17; bit < 64; ++bit) cases[2].regions.emplace_back(top - (std::uint64_t{1} << bit), 1);
  for (int bit = 0; bit < 48; ++bit) {
    // The highest offset the slices hold at this width, then one past them.
    cases[3].regions.emplace_back((max << bit) - 1, 1);
    cases[3].regions.emplace_back(max << bit, 1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    span_merger_t merger(max);
    // Twice: the second list reuses the slices the first one left.
    for (int round = 0; round < 2; ++round) {
      merger.reset();
      const std::uint64_t before = merger.moved();
      for (const auto& [offset, size] : c.regions) merger.add(offset, size);
      // A region's span is moved some 16 times (log2 of the slices) before it
      // shares its slice, and each doubling may keep a few apart.
      EXPECT_LE(merger.moved() - before, 20 * c.regions.size() + 64 * 64);
      const auto spans = merger.spans();
      ASSERT_FALSE(spans.empty());
      EXPECT_LE(spans.size(), max);
      std::uint64_t low = ~std::uint64_t{0};
      std::uint64_t high = 0;
      for (const auto& [offset, size] : c.regions) {
        low = std::min(low, offset);
        high = std::max(high, offset + size);
      }
      EXPECT_EQ(spans.front().first, low);
      EXPECT_EQ(spans.back().second, high);
    }
  }
}

// Lists one after the other on one merger, each cut short by reset(): every
// byte of the last one lies in a span, the spans ascend apart, and nothing of
// an earlier list stays.
TEST(span_merger, a_reset_merger_holds_the_next_list_alone) {
  std::mt19937_64 random(5);
  for (const std::size_t max : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
    span_merger_t merger(max);
    for (int round = 0; round < 200; ++round) {
      merger.reset();
      pairs_t regions(random() % 50);
      for (auto& [offset, size] : regions) {
        const int bits = static_cast<int>(random() % 64);
        offset = bits == 0 ? 0 : random() >> (64 - bits);
        size = random() % 1000;
      }
      for (const auto& [offset, size] : regions) merger.add(offset, size);
      const auto spans = merger.spans();
      ASSERT_LE(spans.size(), max);
      for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_GT(spans[i].first, spans[i - 1].second);
      std::uint64_t listed = 0;
      for (const auto& [offset, size] : regions) {
        if (size == 0 || offset == ~std::uint64_t{0}) continue;
        ++listed;
        const std::uint64_t end = size > ~std::uint64_t{0} - offset ? ~std::uint64_t{0} : offset + size;
        bool inside = false;
        for (const auto& [first, span_end] : spans) inside = inside || (first <= offset && end <= span_end);
        ASSERT_TRUE(inside) << max << " " << round << ": " << offset << "+" << size;
      }
      // Each span starts at a listed offset: none is left of an earlier list.
      for (const auto& [first, span_end] : spans) {
        bool listed_start = false;
        for (const auto& [offset, size] : regions) listed_start = listed_start || (size > 0 && offset == first);
        ASSERT_TRUE(listed_start) << max << " " << round;
      }
      if (listed == 0) ASSERT_TRUE(spans.empty());
    }
  }
}

}  // namespace
}  // namespace vx::remote_engine
