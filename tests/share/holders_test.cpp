/*
 * Exercises the record of how much each party holds, kept beside the members it could be made to
 * give up. Adding and removing change the amounts, joining and leaving change the members, and
 * neither touches the other. Both together decide whose member gives way when another party asks.
 */
#include "share/holders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::share {
namespace {

struct member_t {
  std::string name;
};

const party_t a = party_t::uid(1);
const party_t b = party_t::uid(2);
const party_t c = party_t::link(3);

TEST(holders, counts_by_party_and_in_all_as_work_starts_and_ends) {
  holders_t<member_t> holders;
  holders.add(a, 3);
  holders.add(b);
  holders.add(a);
  EXPECT_EQ(holders.held_by(a), 4u);
  EXPECT_EQ(holders.held_by(b), 1u);
  EXPECT_EQ(holders.held_by(c), 0u);
  EXPECT_EQ(holders.all(), 5u);
  EXPECT_EQ(holders.parties(), 2u);
  // This is all that a held, 3 + 1, so a no longer counts as a party and b's one is what remains.
  holders.remove(a, 4);
  EXPECT_EQ(holders.parties(), 1u);
  EXPECT_EQ(holders.all(), 1u);
  // Never below nothing, whatever is given back.
  holders.remove(b, 5);
  holders.remove(c);
  EXPECT_EQ(holders.all(), 0u);
  EXPECT_EQ(holders.parties(), 0u);
}

TEST(holders, weigh_one_more_against_the_party_that_holds_most_among_the_others) {
  holders_t<member_t> holders;
  holders.add(a, 5);
  holders.add(b, 2);
  holders.add(c, 1);
  // The asking party is left out of the last two fields but counted in node: a sees b's 2 as the
  // most, while uid 9, holding nothing, sees three others and a's 5.
  const struct {
    party_t asking;
    holdings_t expected;
  } cases[] = {
      {a, {.party = 5, .node = 8, .most_of_another = 2, .other_parties = 2}},
      {b, {.party = 2, .node = 8, .most_of_another = 5, .other_parties = 2}},
      {party_t::uid(9), {.party = 0, .node = 8, .most_of_another = 5, .other_parties = 3}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.asking.text());
    const holdings_t held = holders.holdings(row.asking);
    EXPECT_EQ(held.party, row.expected.party);
    EXPECT_EQ(held.node, row.expected.node);
    EXPECT_EQ(held.most_of_another, row.expected.most_of_another);
    EXPECT_EQ(held.other_parties, row.expected.other_parties);
  }
  holders_t<member_t> alone;
  alone.add(a);
  EXPECT_EQ(alone.holdings(a).most_of_another, 0u);
  EXPECT_FALSE(alone.most_other_than(a));
}

TEST(holders, the_newest_member_of_the_party_that_holds_most_and_has_one_gives_way) {
  holders_t<member_t> holders;
  member_t a1{"a1"}, a2{"a2"}, b1{"b1"}, c1{"c1"};
  holders.add(a, 6);
  holders.add(b, 4);
  holders.add(c, 9);
  // Joined first but with the higher number, 20 against 10: that number makes a2 the newest, not
  // the order of the calls.
  const auto a2_place = holders.join(a, 20, a2);
  holders.join(a, 10, a1);
  holders.join(b, 5, b1);
  // c holds most but has nothing to close: a, with its newest, gives way.
  auto giver = holders.newest_of_most_other_than(b);
  ASSERT_TRUE(giver);
  EXPECT_EQ(giver->party, a);
  EXPECT_EQ(giver->held, 6u);
  EXPECT_EQ(giver->member->name, "a2");
  // Only while it holds more than the share.
  EXPECT_FALSE(holders.newest_of_most_other_than(party_t::uid(9), 6));
  // Never the asking party itself.
  EXPECT_EQ(holders.newest_of_most_other_than(a)->party, b);
  // Leaving takes no amount away: a still holds 6 and stays the giver, now with a1.
  holders.leave(a2_place);
  EXPECT_EQ(holders.newest_of_most_other_than(b)->member->name, "a1");
  // What a party holds moves it among the others.
  holders.remove(a, 3);
  EXPECT_EQ(holders.newest_of_most_other_than(c)->party, b);
  holders.join(c, 1, c1);
  EXPECT_EQ(holders.newest_of_most_other_than(b)->party, c);
}

TEST(holders, a_party_with_members_and_nothing_held_is_kept_until_its_last_member_leaves) {
  holders_t<member_t> holders;
  member_t m{"m"};
  const auto place = holders.join(a, 1, m);
  EXPECT_EQ(holders.parties(), 0u);
  // It holds nothing: it is no giver.
  EXPECT_FALSE(holders.newest_of_most_other_than(b));
  holders.add(a, 2);
  // Addresses are compared, since the giver points at the caller's own object and not at a copy.
  EXPECT_EQ(holders.newest_of_most_other_than(b)->member, &m);
  holders.remove(a, 2);
  ASSERT_NE(holders.members_of(a), nullptr);
  holders.leave(place);
  EXPECT_EQ(holders.members_of(a), nullptr);
  // Many parties after it do not disturb the places of those before.
  std::vector<member_t> many(1000);
  std::vector<holders_t<member_t>::position_t> places;
  for (std::size_t i = 0; i < many.size(); ++i) {
    places.push_back(holders.join(party_t::link(i), i, many[i]));
    // With i + 1 even the first party holds something, so all 1000 still count once their members
    // have left.
    holders.add(party_t::link(i), i + 1);
  }
  for (std::size_t i = 0; i < many.size(); ++i) holders.leave(places[i]);
  EXPECT_EQ(holders.parties(), many.size());
  EXPECT_FALSE(holders.newest_of_most_other_than(a));
}

}  // namespace
}  // namespace vx::share
