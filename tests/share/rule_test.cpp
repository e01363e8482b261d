/*
 * Checks the rule that decides whether a party may take one more, or a whole amount, from a
 * bounded pool. Tables of limits and holdings go through check() and are compared by verdict. The
 * last test ties room() to check() by counting single admits from pseudo-random states.
 */
#include "share/rule.hpp"

#include <random>

#include <gtest/gtest.h>

namespace vx::share {
namespace {

// How the one rule reads for each shape of pool. The pools' own limits are
// tabled in pools_test.
TEST(share_rule, each_shape_of_pool_reads_the_rule_by_its_limits) {
  // Tapering, fixed guaranteed part, no giving way (engine sessions, bytes).
  constexpr limits_t taper{.node = 100, .party = 50, .guaranteed = 10, .reserve = 30};
  // Giving way in a full pool (aux sessions).
  constexpr limits_t taper_giving{.node = 100, .party = 50, .guaranteed = 10, .reserve = 30, .gives_way = true};
  // A guaranteed part that shrinks with more parties (links).
  constexpr limits_t shrinking{
      .node = 1024, .guaranteed = 16, .reserve = 256, .guaranteed_shrinks = true, .gives_way = true};
  // Flat past the guaranteed part, the whole even part kept (local slots).
  constexpr limits_t flat{.node = 256,
                          .guaranteed = 4,
                          .reserve = 32,
                          .flat_past_guaranteed = true,
                          .gives_way = true,
                          .keeps_whole_even_part = true};
  // Past its guaranteed part, a tapering party is admitted while its excess is below the room left
  // above the reserve. Holding 20 with 40 in all, the excess is 10 against 100 - 40 - 30 = 30:
  // admitted. Holding 40 with 60 in all, it is 30 against 10: over its share.
  const struct {
    const char* what;
    limits_t limits;
    holdings_t held;
    verdict_t expected;
  } cases[] = {
      {"below its guaranteed part, any room left", taper, {.party = 9, .node = 99}, verdict_t::admit},
      {"past it, below its share of the room above the reserve", taper, {.party = 20, .node = 40}, verdict_t::admit},
      {"past it, its share of that room reached", taper, {.party = 40, .node = 60}, verdict_t::over_share},
      {"only the reserve left", taper, {.party = 10, .node = 70}, verdict_t::over_share},
      {"the party's own bound", taper, {.party = 50, .node = 50}, verdict_t::party_full},
      {"the node full", taper, {.party = 0, .node = 100, .most_of_another = 50, .other_parties = 2},
       verdict_t::node_full},
      {"a full node gives way to a party below its even share",
       taper_giving,
       {.party = 0, .node = 100, .most_of_another = 50, .other_parties = 2},
       verdict_t::take_place},
      {"not to one at its share", taper_giving, {.party = 10, .node = 100, .most_of_another = 50, .other_parties = 2},
       verdict_t::node_full},
      {"nor for one at the share", taper_giving, {.party = 0, .node = 100, .most_of_another = 10, .other_parties = 9},
       verdict_t::node_full},
      {"a 65th source is sure of an even part", shrinking, {.party = 14, .node = 900, .other_parties = 64},
       verdict_t::admit},
      {"and is past it at 15", shrinking, {.party = 15, .node = 900, .other_parties = 64}, verdict_t::over_share},
      {"a full table gives way to it",
       shrinking,
       {.party = 0, .node = 1024, .most_of_another = 100, .other_parties = 64},
       verdict_t::take_place},
      {"flat: any place above the reserve", flat, {.party = 200, .node = 223}, verdict_t::admit},
      {"flat: the reserve only below the guaranteed part", flat, {.party = 200, .node = 224},
       verdict_t::over_share},
      {"flat: below it the reserve too", flat, {.party = 3, .node = 255}, verdict_t::admit},
      {"flat: only the reserve left, a second uid takes an idle place",
       flat,
       {.party = 4, .node = 230, .most_of_another = 226, .other_parties = 1},
       verdict_t::take_place},
      {"flat: until both hold half", flat, {.party = 128, .node = 256, .most_of_another = 128, .other_parties = 1},
       verdict_t::node_full},
  };
  // With 64 others the shrinking part is 1024 / 65, rounded down to 15, so 14 is below it and 15
  // is not. With one other, flat weighs giving way by the whole 256 / 2 = 128 and not by 4, so a
  // party at 4 can displace one at 226.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rule_t(c.limits).check(c.held), c.expected);
  }
  // A lone party gets another while h - 16 < 1024 - h - 256, last at h = 391, and so ends at 392.
  // The flat shape stops at the reserve, 256 - 32 = 224.
  static_assert(rule_t(shrinking).most_one_party_holds() == 392);
  static_assert(rule_t(shrinking).shares_fit_the_node());
  static_assert(rule_t(flat).most_one_party_holds() == 224);
  static_assert(rule_t(flat).shares_fit_the_node());
}

TEST(share_rule, an_amount_is_weighed_as_if_taken_one_by_one) {
  constexpr rule_t rule({.node = 100, .party = 50, .guaranteed = 10, .reserve = 30, .gives_way = true});
  EXPECT_EQ(rule.check({.party = 0, .node = 0}, 0), verdict_t::admit);
  EXPECT_EQ(rule.check({.party = 0, .node = 0}, 10), verdict_t::admit);
  EXPECT_EQ(rule.check({.party = 0, .node = 0}, 51), verdict_t::party_full);
  EXPECT_EQ(rule.check({.party = 0, .node = 95}, 6), verdict_t::node_full);
  // Never in another's place: refused as without giving way, the pool full
  // or only the reserve left.
  EXPECT_EQ(rule.check({.party = 0, .node = 95, .most_of_another = 60, .other_parties = 1}, 6), verdict_t::node_full);
  constexpr rule_t slots({.node = 256,
                          .guaranteed = 4,
                          .reserve = 32,
                          .flat_past_guaranteed = true,
                          .gives_way = true,
                          .keeps_whole_even_part = true});
  const holdings_t reserve_left{.party = 5, .node = 240, .most_of_another = 235, .other_parties = 1};
  // Leaving the amount out and passing 1 are different questions: only the first can end in
  // take_place. Both see 240 in all, past the 224 above which only the reserve is left.
  EXPECT_EQ(slots.check(reserve_left), verdict_t::take_place);
  EXPECT_EQ(slots.check(reserve_left, 1), verdict_t::over_share);
  // The sums 41 and 61 fit both bounds, but the taper ends sooner: the excess climbs from 10 while
  // the free room falls from 30, and they meet after 10 more.
  EXPECT_EQ(rule.check({.party = 20, .node = 40}, 21), verdict_t::over_share);
}

// room() is how many one-by-one checks admit, for every shape of the rule.
TEST(share_rule, the_room_a_party_has_is_what_it_takes_one_by_one) {
  // From an empty pool the first shape stops at 80, where 80 - 10 equals 200 - 80 - 50; the flat
  // one after it runs on to the party's bound of 120.
  const limits_t shapes[] = {
      {.node = 200, .party = 120, .guaranteed = 10, .reserve = 50},
      {.node = 200, .party = 120, .guaranteed = 10, .reserve = 50, .flat_past_guaranteed = true},
      {.node = 200, .guaranteed = 30, .reserve = 50, .guaranteed_shrinks = true},
      {.node = 50, .guaranteed = 3},
      {.node = 64, .guaranteed = 64, .reserve = 64, .flat_past_guaranteed = true},
  };
  // The fixed seed draws the same states on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (const limits_t& limits : shapes) {
    const rule_t rule(limits);
    for (int i = 0; i < 2000; ++i) {
      holdings_t held;
      // Reaches limits.node + 1, so full and overfull pools are drawn too.
      held.node = random() % (limits.node + 2);
      held.party = held.node == 0 ? 0 : random() % (held.node + 1);
      held.other_parties = random() % 5;
      amount_t taken = 0;
      // A unit taken counts for the party and the node alike, so both must rise together; a full
      // node ends the loop at the latest.
      for (holdings_t more = held; rule.check(more) == verdict_t::admit; ++more.party, ++more.node) ++taken;
      ASSERT_EQ(rule.room(held), taken) << "party " << held.party << " node " << held.node;
    }
  }
}

}  // namespace
}  // namespace vx::share
