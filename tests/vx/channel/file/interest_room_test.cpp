#include "vx/channel/file/interest_room.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::file;

std::string text_of(const interest_holding_t& held, bool linked)
{
  return std::string(linked ? "linked: " : "local: ") + std::to_string(held.client) + " of the client, " +
         std::to_string(held.party) + " of the party, " + std::to_string(held.peers) + " of the links, " +
         std::to_string(held.node) + " of the node";
}

TEST(interest_room, the_smallest_room_of_the_client_its_link_and_the_node_and_the_bound_that_sets_it)
{
  struct case_t {
    interest_holding_t held;
    std::size_t files;
    interest_bound_t bound;
  };
  // No reserve and no shares: the three bounds alone.
  const interest_limits_t limits{4, 10, 30, 0, 0, 0, 0, 0};
  const case_t cases[] = {
      {{0, 0, 0, 0}, 4, interest_bound_t::client},
      {{3, 3, 3, 3}, 1, interest_bound_t::client},
      {{4, 4, 4, 4}, 0, interest_bound_t::client},
      // Past a bound (a smaller limit than the client holds): no room, no wrap.
      {{9, 9, 9, 9}, 0, interest_bound_t::client},
      {{0, 7, 7, 7}, 3, interest_bound_t::party},
      {{1, 9, 9, 9}, 1, interest_bound_t::party},
      // Several leave the same: the narrowest is named.
      {{3, 9, 9, 9}, 1, interest_bound_t::client},
      {{0, 9, 29, 29}, 1, interest_bound_t::party},
      {{0, 9, 9, 9}, 1, interest_bound_t::party},
      {{0, 10, 10, 10}, 0, interest_bound_t::party},
      {{0, 20, 20, 20}, 0, interest_bound_t::party},
      {{4, 20, 20, 20}, 0, interest_bound_t::client},
      // Other links and local clients fill the node.
      {{0, 0, 28, 28}, 2, interest_bound_t::node},
      {{0, 8, 29, 29}, 1, interest_bound_t::node},
      {{0, 0, 30, 30}, 0, interest_bound_t::node},
      {{0, 0, 90, 90}, 0, interest_bound_t::node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text_of(c.held, false));
    const auto room = interest_room(c.held, false, limits);
    EXPECT_EQ(room.files, c.files);
    EXPECT_EQ(room.bound, c.bound);
  }
}

// The room kept for local clients and the room kept for requesters below
// their share, in two sets of limits:
// - `links`: of the node's 100, 20 are for local clients only, so the links
//   together take 80; of those, 30 are for links holding less than their
//   share of 5, so a link at its share or above stops when the links hold
//   50. No local share: a local client meets only its own bound and its
//   uid's.
// - `locals`: the same, and local uids that hold their share of 4 or more
//   over all their connections stop when the node holds 88, so the last 12
//   go to uids below their share, each up to 4; links never reach them.
TEST(interest_room, local_clients_keep_a_reserve_and_a_requester_below_its_share_is_admitted_while_others_hold_the_most)
{
  struct case_t {
    const interest_limits_t& limits;
    bool linked;
    interest_holding_t held;
    std::size_t files;
    interest_bound_t bound;
  };
  static constexpr interest_limits_t links{40, 60, 100, 20, 5, 30, 0, 0};
  static constexpr interest_limits_t locals{40, 60, 100, 20, 5, 30, 4, 12};
  const case_t cases[] = {
      // Links that hold much fill the links' part up to the share room.
      {links, true, {0, 0, 0, 0}, 40, interest_bound_t::client},
      {links, true, {0, 40, 40, 40}, 10, interest_bound_t::share},
      {links, true, {0, 5, 48, 48}, 2, interest_bound_t::share},
      {links, true, {0, 50, 50, 50}, 0, interest_bound_t::share},
      // A link below its share takes it while the others hold the most they may.
      {links, true, {0, 0, 50, 50}, 5, interest_bound_t::share},
      {links, true, {2, 2, 52, 52}, 3, interest_bound_t::share},
      {links, true, {0, 4, 60, 60}, 1, interest_bound_t::share},
      {links, true, {0, 5, 60, 60}, 0, interest_bound_t::share},
      // ... or what links at their share may still take, when that is more.
      {links, true, {0, 1, 40, 40}, 10, interest_bound_t::share},
      // Until the links hold their whole part.
      {links, true, {0, 0, 78, 78}, 2, interest_bound_t::peers},
      {links, true, {0, 0, 80, 80}, 0, interest_bound_t::peers},
      {links, true, {0, 3, 90, 90}, 0, interest_bound_t::peers},
      // Local clients may take room of the links' part, which the links then lack.
      {links, true, {0, 0, 10, 95}, 5, interest_bound_t::node},
      {links, true, {0, 0, 60, 100}, 0, interest_bound_t::node},
      // While the links hold all they may, local clients find the reserve.
      {links, false, {0, 0, 80, 80}, 20, interest_bound_t::node},
      {links, false, {10, 10, 80, 90}, 10, interest_bound_t::node},
      {links, false, {0, 0, 80, 100}, 0, interest_bound_t::node},
      // Neither the links' part nor a share stops a local client.
      {links, false, {0, 0, 0, 50}, 40, interest_bound_t::client},
      {links, false, {39, 39, 0, 60}, 1, interest_bound_t::client},

      {locals, false, {0, 0, 0, 0}, 40, interest_bound_t::client},
      // Local clients that hold much fill the node up to the local share room.
      {locals, false, {10, 10, 0, 80}, 8, interest_bound_t::local_share},
      {locals, false, {10, 10, 80, 88}, 0, interest_bound_t::local_share},
      {locals, false, {1, 1, 0, 80}, 8, interest_bound_t::local_share},
      // A local client below its share takes it while the others hold the most.
      {locals, false, {0, 0, 80, 88}, 4, interest_bound_t::local_share},
      {locals, false, {2, 2, 80, 95}, 2, interest_bound_t::local_share},
      {locals, false, {3, 3, 80, 99}, 1, interest_bound_t::local_share},
      // A uid's connections hold one share: a connection that holds none
      // takes only what its uid has left of it, and one bound.
      {locals, false, {0, 4, 80, 88}, 0, interest_bound_t::local_share},
      {locals, false, {0, 2, 80, 95}, 2, interest_bound_t::local_share},
      {locals, false, {1, 10, 0, 80}, 8, interest_bound_t::local_share},
      {locals, false, {5, 58, 0, 60}, 2, interest_bound_t::party},
      // Until the node holds all it may.
      {locals, false, {0, 0, 80, 98}, 2, interest_bound_t::node},
      {locals, false, {0, 0, 80, 100}, 0, interest_bound_t::node},
      // Links stop at their part, before the local share room.
      {locals, true, {0, 0, 80, 88}, 0, interest_bound_t::peers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(&c.limits == &links ? "links, " : "locals, ") + text_of(c.held, c.linked));
    const auto room = interest_room(c.held, c.linked, c.limits);
    EXPECT_EQ(room.files, c.files);
    EXPECT_EQ(room.bound, c.bound);
  }
}

// The node's own limits, the peers' part and the uids' shares read through
// the one share rule: the room and the bound that sets it.
TEST(interest_room, the_nodes_limits_as_the_share_rule_reads_them)
{
  struct case_t {
    bool linked;
    interest_holding_t held;
    std::size_t files;
    interest_bound_t bound;
  };
  const interest_limits_t limits;
  const case_t cases[] = {
      {true, {0, 0, 0, 0}, max_client_interests, interest_bound_t::client},
      // A source below its share takes the rest of it from the share room.
      {true, {0, 1000, 32768, 32768}, 24, interest_bound_t::share},
      // At its share, what is left above the share room.
      {true, {0, 1024, 32767, 32767}, 1, interest_bound_t::share},
      {true, {100, 2000, 30000, 60000}, 2768, interest_bound_t::share},
      // Less left of the peers' part than its share would give it.
      {true, {0, 0, 49150, 49150}, 2, interest_bound_t::peers},
      {true, {0, 16384, 20000, 20000}, 0, interest_bound_t::party},
      // Local clients hold the rest of the node.
      {true, {0, 0, 40000, 65000}, 536, interest_bound_t::node},
      // A uid below its share takes it from the local share room.
      {false, {0, 0, 49152, 57344}, 32, interest_bound_t::local_share},
      {false, {0, 32, 0, 57343}, 1, interest_bound_t::local_share},
      // What is left is what its share gives it: the share is named.
      {false, {0, 31, 49152, 65535}, 1, interest_bound_t::local_share},
      {false, {0, 0, 0, 65530}, 6, interest_bound_t::node},
      {false, {10, 10, 0, 30000}, max_client_interests - 10, interest_bound_t::client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text_of(c.held, c.linked));
    const auto room = interest_room(c.held, c.linked, limits);
    EXPECT_EQ(room.files, c.files);
    EXPECT_EQ(room.bound, c.bound);
  }
}

}  // namespace
