/*
 * Checks the planner that decides which byte ranges of a file to send when a peer reports missing
 * ones. A planner starts with the head and tail of the file present, widens each fault by nearby
 * present data and a growing margin, and returns only ranges that were absent. What it plans
 * counts as present afterwards, so the order of faults and adds on one planner matters. Tables pin
 * exact numbers, a randomized test compares plans with a byte map, and the last tests cover very
 * large faults and planning in steps.
 */
#include "vx/channel/engine/requesting/readahead.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel::engine {
namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t mib = 1048576;

using runs_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // offset, size

// Keeps the order and any overlap of the given runs, so a test can hand the planner unsorted or
// overlapping faults.
readahead_t::regions_t regions(const runs_t& runs) {
  readahead_t::regions_t list;
  for (const auto& [offset, size] : runs) {
    auto* region = list.Add();
    region->set_offset(offset);
    region->set_size(size);
  }
  return list;
}

runs_t runs(const readahead_t::regions_t& list) {
  runs_t out;
  for (const auto& region : list) out.emplace_back(region.offset(), region.size());
  return out;
}

TEST(readahead, starts_with_the_first_and_last_8192_bytes) {
  struct case_t {
    std::uint64_t size;
    runs_t present;
  };
  // At 16384 bytes the head and tail touch and form one run. One byte more leaves byte 8192 absent
  // between them, and at 20000 the tail starts at 20000 - 8192 = 11808.
  const std::vector<case_t> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {5000, {{0, 5000}}},
      {8192, {{0, 8192}}},
      {10000, {{0, 10000}}},
      {16384, {{0, 16384}}},
      {16385, {{0, 8192}, {8193, 8192}}},
      {20000, {{0, 8192}, {11808, 8192}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(readahead_t(c.size).present_regions()), c.present) << c.size;
}

TEST(readahead, threshold_counts_whole_4_mib_units) {
  EXPECT_EQ(readahead_t(4 * mib - 1).threshold(), 0);
  EXPECT_EQ(readahead_t(4 * mib).threshold(), 1);
  // 10 MiB holds two and a half units, and the half does not count.
  EXPECT_EQ(readahead_t(10 * mib).threshold(), 2);
  // Sizes no file has still give a threshold that fits.
  EXPECT_EQ(readahead_t(max_offset).threshold(), std::numeric_limits<std::int32_t>::max());
}

TEST(readahead, margin_doubles_past_the_threshold_and_stops_at_2_to_the_40) {
  readahead_t small(mib);
  const auto missed = regions({{500000, 1}});
  small.plan(missed);
  // A 1 MiB file has threshold 0, so its first fault is already one past it and gives 256 * 2 =
  // 512.
  EXPECT_EQ(small.extra(), 512.0);  // the first fault already counts

  readahead_t ten(10 * mib);
  std::vector<double> margins;
  for (int i = 0; i < 4; ++i) {
    ten.plan(regions({{static_cast<std::uint64_t>(i + 1) * mib, 1}}));
    margins.push_back(ten.extra());
  }
  // The threshold of 10 MiB is 2: fault 1 has no margin, fault 2 reaches the threshold and gets
  // 256, and each later one doubles it.
  EXPECT_EQ(margins, (std::vector<double>{0.0, 256.0, 512.0, 1024.0}));

  readahead_t capped(mib);
  // Byte 1000 lies in the head that is present from the start, yet each fault still raises the
  // margin. Doubling from 256 reaches 2^40 at the 32nd fault, so the last eight check the cap.
  for (int i = 0; i < 40; ++i) capped.plan(regions({{1000, 1}}));
  EXPECT_EQ(capped.extra(), 1099511627776.0);
}

// Each case plans one or more faults on a fresh planner; the numbers follow
// from the weights of the present runs and the margin.
TEST(readahead, plan_cases) {
  struct case_t {
    std::string name;
    std::uint64_t size;
    // Planned one after the other on the same planner, so a later fault sees what the earlier ones
    // added.
    std::vector<runs_t> faults;
    // One expected plan for each fault; an empty list means the fault needs nothing sent.
    std::vector<runs_t> planned;
    runs_t present_after;
    // Faults that plan nothing still count here, as long as the known size is not 0.
    std::int32_t faults_counted;
  };
  // In the repeated fault the second plan is the wider range 498348 to 501751 minus the 1140 bytes
  // already sent, hence two pieces: 1133 + 1140 + 1131 = 3404. Next to the head, 10 missed bytes
  // grow by the head's 8192 and the margin of 512 to 8714. With 10 MiB the second fault starts 256
  // bytes early, at 5999744, because it reaches the threshold.
  const std::vector<case_t> cases = {
      {"a fault in the middle widens by the weights and the margin",
       mib,
       {{{500000, 100}}},
       {{{499481, 1140}}},
       {{0, 8192}, {499481, 1140}, {1040384, 8192}},
       1},
      {"the same fault again plans around what was sent, with a doubled margin",
       mib,
       {{{500000, 100}}, {{500000, 100}}},
       {{{499481, 1140}}, {{498348, 1133}, {500621, 1131}}},
       {{0, 8192}, {498348, 3404}, {1040384, 8192}},
       2},
      {"two regions of one fault share the margin and merge",
       mib,
       {{{500000, 100}, {501000, 100}}},
       {{{499481, 2139}}},
       {{0, 8192}, {499481, 2139}, {1040384, 8192}},
       1},
      {"below the threshold the first fault has no margin",
       10 * mib,
       {{{5000000, 4096}}, {{6000000, 4096}}},
       {{{5000000, 4096}}, {{5999744, 4609}}},
       {{0, 8192}, {5000000, 4096}, {5999744, 4609}, {10477568, 8192}},
       2},
      {"next to present data the region grows by that data's length",
       100000,
       {{{8192, 10}}},
       {{{8192, 8714}}},
       {{0, 16906}, {91808, 8192}},
       1},
      {"regions at or past the end plan nothing but count",
       100000,
       {{{200000, 10}, {100000, 1}, {max_offset, max_offset}}},
       {{}},
       {{0, 8192}, {91808, 8192}},
       1},
      {"regions given in descending order plan as in ascending order",
       mib,
       {{{501000, 100}, {500000, 100}}},
       {{{499481, 2139}}},
       {{0, 8192}, {499481, 2139}, {1040384, 8192}},
       1},
      {"a region cut at the end that lies in present data plans nothing",
       100000,
       {{{99000, 5000}}},
       {{}},
       {{0, 8192}, {91808, 8192}},
       1},
      {"a widened range wholly present plans nothing but counts",
       20000,
       {{{100, 50}}},
       {{}},
       {{0, 8192}, {11808, 8192}},
       1},
      {"the one absent byte of a file one byte over twice 8192",
       16385,
       {{{8192, 1}}},
       {{{8192, 1}}},
       {{0, 16385}},
       1},
      {"a region of size 0 and one at the known size are skipped but counted",
       mib,
       {{{500000, 0}, {mib, 10}}},
       {{}},
       {{0, 8192}, {1040384, 8192}},
       1},
      {"a fault without regions counts",
       mib,
       {{}},
       {{}},
       {{0, 8192}, {1040384, 8192}},
       1},
  };
  for (const auto& c : cases) {
    readahead_t planner(c.size);
    // Guards the indexing of planned in the loop below.
    ASSERT_EQ(c.faults.size(), c.planned.size()) << c.name;
    for (std::size_t i = 0; i < c.faults.size(); ++i)
      EXPECT_EQ(runs(planner.plan(regions(c.faults[i]))), c.planned[i]) << c.name << " fault " << i;
    EXPECT_EQ(runs(planner.present_regions()), c.present_after) << c.name;
    EXPECT_EQ(planner.faults(), c.faults_counted) << c.name;
  }
}

TEST(readahead, known_size_0_plans_nothing_until_bytes_are_added) {
  readahead_t planner(0);
  EXPECT_TRUE(planner.present_regions().empty());
  EXPECT_TRUE(planner.plan(regions({{0, 100}})).empty());
  // With nothing known of the file the fault is not even counted, so it does not bring the margin
  // closer.
  EXPECT_EQ(planner.faults(), 0);

  // A region of size 0 adds no byte and leaves the known size alone.
  planner.add(regions({{0, 0}})[0]);
  EXPECT_EQ(planner.known_size(), 0u);
  planner.add(regions({{100, 50}})[0]);
  EXPECT_EQ(planner.known_size(), 150u);
  EXPECT_EQ(runs(planner.present_regions()), (runs_t{{100, 50}}));
  // The range is widened to the right but loses the present run at 100 to 149 and is cut at the
  // known size of 150, which leaves 0 to 99.
  EXPECT_EQ(runs(planner.plan(regions({{0, 10}}))), (runs_t{{0, 100}}));
  EXPECT_EQ(planner.faults(), 1);
}

TEST(readahead, add_raises_the_known_size_only_past_it) {
  readahead_t planner(20000);
  planner.add(regions({{9000, 100}})[0]);
  EXPECT_EQ(planner.known_size(), 20000u);
  planner.add(regions({{19990, 100}})[0]);
  EXPECT_EQ(planner.known_size(), 20090u);
  // The added region overlaps the tail, which began at 11808, and the two merge: 20090 - 11808 =
  // 8282.
  EXPECT_EQ(runs(planner.present_regions()), (runs_t{{0, 8192}, {9000, 100}, {11808, 8282}}));
}

// Offsets and sizes come from the peer: their sums hold at 2^64 - 1.
TEST(readahead, ends_of_peer_regions_saturate) {
  // The plain sum would wrap to 94, and the region would seem to end before it starts.
  EXPECT_EQ(region_end(max_offset - 5, 100), max_offset);
  EXPECT_EQ(region_end(5, max_offset), max_offset);
  EXPECT_EQ(region_end(5, 10), 15u);

  readahead_t planner(100000);
  // A size that would wrap is cut at the known size, not made small.
  EXPECT_EQ(runs(planner.plan(regions({{50000, max_offset}}))), (runs_t{{41296, 50512}}));

  planner.add(regions({{max_offset - 5, 100}})[0]);
  EXPECT_EQ(planner.known_size(), max_offset);
  EXPECT_EQ(planner.present().rbegin()->first, max_offset - 5);
  // Present intervals include their last byte, so the topmost offset itself can be held.
  EXPECT_EQ(planner.present().rbegin()->second, max_offset);
  const auto far = runs(planner.plan(regions({{max_offset - 1000, 2000}})));
  ASSERT_FALSE(far.empty());
  // Ensures that offset + size of a planned region cannot wrap for whoever adds them up.
  for (const auto& [offset, size] : far) EXPECT_LE(size, max_offset - offset);
  const auto last = runs(planner.present_regions()).back();
  // The + 1 is there because the run includes the byte at max_offset.
  EXPECT_EQ(last.second, max_offset - last.first + 1);

  // A run over the whole number range has no size that fits: it is held at the top of the range.
  readahead_t whole(0);
  whole.add(regions({{0, max_offset}})[0]);
  // Adds the one byte the first region left out. The run then has 2^64 bytes, and a size computed
  // as last - first + 1 would wrap to 0.
  whole.add(regions({{max_offset, 1}})[0]);
  EXPECT_EQ(runs(whole.present_regions()), (runs_t{{0, max_offset}}));
}

// Random files, present data and faults, checked against a map of every byte.
TEST(readahead, property_planned_regions_are_new_ascending_and_cover_the_miss) {
  // The fixed seed makes a failing round repeat on the next run with the same standard library.
  std::mt19937_64 random(20240611);
  // Reused: fresh maps per fault would spend the test in the allocator.
  std::vector<unsigned char> present, sent, now;
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t size = std::uniform_int_distribution<std::uint64_t>(0, 65536)(random);
    readahead_t planner(size);
    // Reaches 10000 past the file, so adds can raise the known size and faults can lie partly or
    // wholly beyond it.
    std::uniform_int_distribution<std::uint64_t> offset(0, size + 10000);
    std::uniform_int_distribution<std::uint64_t> length(0, 6000);
    for (int i = 0, adds = static_cast<int>(random() % 6); i < adds; ++i) {
      const auto region = regions({{offset(random), length(random) % 2000}});
      planner.add(region[0]);
    }
    for (int fault = 0; fault < 12; ++fault) {
      const std::uint64_t known = planner.known_size();
      // Offsets stay within 10000 of the initial size and lengths within 6000, so 20000 spare
      // entries leave room for any missed region.
      present.assign(known + 20000, 0);
      // Taken before plan() is called, since plan() marks its own result as present.
      for (const auto& [first, last] : planner.present())
        for (std::uint64_t b = first; b <= last && b < present.size(); ++b) present[b] = 1;

      runs_t missed;
      for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) missed.emplace_back(offset(random), length(random));
      const auto planned = runs(planner.plan(regions(missed)));

      sent.assign(present.size(), 0);
      std::uint64_t previous_end = 0;
      for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto [at, count] = planned[i];
        ASSERT_GT(count, 0u);
        if (i > 0) {
          // Strictly greater, because runs that merely touch should have been returned as one.
          // previous_end is one past the last byte of the run before.
          ASSERT_GT(at, previous_end) << "runs must be ascending and apart";
        }
        previous_end = at + count;
        // Comes before the marking loop, which would otherwise write outside the vectors when a
        // plan runs too far.
        ASSERT_LE(at + count, sent.size());
        std::uint64_t again = 0;
        for (std::uint64_t b = at; b < at + count; ++b) {
          again += present[b];
          sent[b] = 1;
        }
        ASSERT_EQ(again, 0u) << "planned bytes that were present already";
      }
      std::uint64_t uncovered = 0;
      for (const auto& [at, count] : missed) {
        // Missed bytes at or past the known size are not owed, so the check stops there.
        for (std::uint64_t b = at; b < std::min(at + count, known); ++b) uncovered += !(present[b] || sent[b]);
      }
      ASSERT_EQ(uncovered, 0u) << "missed bytes neither present nor planned";

      // Everything planned is present from now on, and nothing else changed.
      now.assign(present.size(), 0);
      for (const auto& [first, last] : planner.present())
        for (std::uint64_t b = first; b <= last && b < now.size(); ++b) now[b] = 1;
      std::uint64_t changed = 0;
      // Compares in both directions: a planned byte that was not recorded and a recorded byte that
      // was not planned both count.
      for (std::uint64_t b = 0; b < now.size(); ++b) changed += (now[b] != 0) != (present[b] || sent[b]);
      ASSERT_EQ(changed, 0u) << "present is not what was present plus what was planned";
    }
  }
}

}  // namespace
}  // namespace vx::channel::engine

namespace vx::channel::engine {
namespace {

// Faults past max_fault_regions: planned in at most that many regions that,
// with what was present, still hold every missed byte.
TEST(readahead, a_fault_past_the_merge_count_still_plans_every_missed_byte) {
  struct case_t {
    std::string name;
    std::uint64_t size;
    std::uint64_t count;
    std::uint64_t step;  // offset of region i: 16384 + i * step, or from the end when reversed
    std::uint64_t length;
    bool reversed;
  };
  // The counts are multiples of max_fault_regions, or one above it, so each case goes over the
  // limit whatever its value is.
  const std::vector<case_t> cases = {
      {"one-byte regions two apart", 16 * mib, max_fault_regions * 3, 2, 1, false},
      {"reversed, far apart", 64 * mib, max_fault_regions + 1, 700, 1, true},
      {"long regions that overlap", 16 * mib, max_fault_regions * 2, 50, 120, false},
      {"past the end as well", 1 * mib, max_fault_regions * 2, 13, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readahead_t planner(c.size);
    // One flag per byte of the file, set first for the head and tail and then for the plan, so
    // coverage can come from either.
    std::vector<unsigned char> held(c.size, 0);
    for (const auto& [first, last] : planner.present())
      for (std::uint64_t b = first; b <= last; ++b) held[b] = 1;
    runs_t missed;
    for (std::uint64_t i = 0; i < c.count; ++i) {
      // Regions start 16384 bytes in from either end, clear of the 8192 present there. Reversed
      // cases count down, so they arrive in descending order.
      const std::uint64_t at = c.reversed ? c.size - 16384 - i * c.step : 16384 + i * c.step;
      missed.emplace_back(at, c.length);
    }
    const auto planned = runs(planner.plan(regions(missed)));
    // Past the limit the planner may join regions and send bytes that were not asked for, but it
    // may not return more regions than this.
    EXPECT_LE(planned.size(), max_fault_regions);
    for (const auto& [at, count] : planned) {
      ASSERT_LE(at + count, c.size);
      for (std::uint64_t b = at; b < at + count; ++b) held[b] = 1;
    }
    std::uint64_t uncovered = 0;
    for (const auto& [at, count] : missed)
      for (std::uint64_t b = at; b < std::min(at + count, c.size); ++b) uncovered += !held[b];
    EXPECT_EQ(uncovered, 0u);
    // All of it counts as present from now on.
    for (const auto& [at, count] : missed)
      if (at < c.size) EXPECT_NE(planner.present().find(at), planner.present().end()) << at;
  }
}

// A fault planned in steps gives what plan() gives.
TEST(readahead, planning_in_steps_gives_the_same_plan) {
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    // Two fresh planners of equal size start from the same state, so any difference comes from the
    // stepping.
    readahead_t whole(40 * mib), stepped(40 * mib);
    runs_t missed;
    // The multiplication scatters the offsets over the file, so the regions arrive out of order,
    // with sizes from 1 to 50.
    for (std::uint64_t i = 0; i < 3000; ++i) missed.emplace_back((i * 7919 * 4099) % (40 * mib), 1 + i % 50);
    const auto expected = runs(whole.plan(regions(missed)));
    // Order of calls: start_fault takes the regions, plan_step runs until it returns true, and
    // only then finish_fault hands out the plan.
    stepped.start_fault(regions(missed));
    int steps = 0;
    while (!stepped.plan_step(step)) ++steps;
    // Only calls that returned false are counted, hence the - 1. With a step of 1000, 3000 regions
    // need at least two unfinished calls, which shows that one call does not do all the work.
    EXPECT_GE(steps, static_cast<int>(3000 / step) - 1);
    EXPECT_EQ(runs(stepped.finish_fault()), expected) << step;
    // However many steps it took, it counts as one fault, or the next margin would differ.
    EXPECT_EQ(stepped.faults(), whole.faults());
  }
}

}  // namespace
}  // namespace vx::channel::engine
