#include "share/hold.hpp"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace vx::share {
namespace {

struct held_thing_t {};

// A unit counts from the hold's making until it goes, once however it is
// moved, and its member may be given up only while it is held and there.
TEST(hold, a_unit_counts_until_its_hold_goes_and_its_member_only_while_there) {
  auto holders = std::make_shared<holders_t<held_thing_t>>();
  const party_t party = party_t::uid(7);
  held_thing_t member;
  {
    hold_t<held_thing_t> hold(holders, party);
    EXPECT_EQ(holders->held_by(party), 1u);
    EXPECT_FALSE(holders->newest_of_most());
    hold.join(1, member);
    ASSERT_TRUE(holders->newest_of_most());
    EXPECT_EQ(holders->newest_of_most()->member, &member);

    hold_t<held_thing_t> moved = std::move(hold);
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(holders->all(), 1u);
    moved.member_gone();
    EXPECT_FALSE(holders->newest_of_most()) << "gone, the member is no longer given up";
    EXPECT_EQ(holders->all(), 1u) << "the unit stays counted";

    hold_t<held_thing_t> other(holders, party);
    other.join(2, member);
    other = std::move(moved);
    EXPECT_EQ(holders->all(), 1u) << "what a hold held goes as another takes its place";
    EXPECT_FALSE(holders->newest_of_most());
  }
  EXPECT_EQ(holders->all(), 0u);
  EXPECT_EQ(holders->parties(), 0u);
}

// A hold keeps what counted it: the pool that made it may go first.
TEST(hold, a_hold_may_outlive_the_pool_that_made_it) {
  hold_t<held_thing_t> kept;
  std::weak_ptr<holders_t<held_thing_t>> seen;
  {
    auto holders = std::make_shared<holders_t<held_thing_t>>();
    seen = holders;
    kept = hold_t<held_thing_t>(holders, party_t::link(1));
  }
  EXPECT_FALSE(seen.expired());
  kept.release();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace vx::share
