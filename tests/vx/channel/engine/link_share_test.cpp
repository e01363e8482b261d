#include "vx/channel/link_share.hpp"

#include <gtest/gtest.h>

#include "vx/channel/engine/link_bounds.hpp"

namespace vx::channel::engine {
namespace {

using verdict_t = link_share_t::verdict_t;

// 100 for the node, 40 for one link, 10 guaranteed to each, 30 kept for links
// below their guaranteed share.
constexpr share_limits_t small_share{.node = 100, .link = 40, .guaranteed = 10, .reserve = 30};

TEST(link_share, verdicts_for_what_the_link_and_the_node_hold) {
  struct case_t {
    const char* name;
    std::size_t link_holds;
    std::size_t node_holds;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing held", 0, 0, verdict_t::admit},
      {"the link at its bound", 40, 40, verdict_t::link_full},
      {"the link at its bound, the node full", 40, 100, verdict_t::link_full},
      {"the node full, the link holding nothing", 0, 100, verdict_t::node_full},
      {"the node full, the link below its guaranteed share", 9, 100, verdict_t::node_full},
      // Others hold all but the reserve: a link that holds little is admitted.
      {"others at the reserve, a new link", 0, 70, verdict_t::admit},
      {"others deep in the reserve, a link below its share", 9, 99, verdict_t::admit},
      {"others at the reserve, a link at its share", 10, 70, verdict_t::over_share},
      {"in the reserve, a link past its share", 20, 80, verdict_t::over_share},
      // Above the reserve, a link past its guaranteed share stays below the
      // shared room left: 40 left above the reserve after 30 held.
      {"shared room left, a link just past its share", 10, 30, verdict_t::admit},
      {"shared room 40 left, link 29 past", 39, 30, verdict_t::admit},
      {"shared room 20 left, link 29 past", 39, 50, verdict_t::over_share},
      {"shared room 20 left, link 19 past", 29, 50, verdict_t::admit},
      {"shared room 20 left, link 20 past", 30, 50, verdict_t::over_share},
      {"shared room 1 left, link at its share", 10, 69, verdict_t::admit},
      {"shared room 1 left, link 1 past", 11, 69, verdict_t::over_share},
  };
  const link_share_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check(c.link_holds, c.node_holds), c.expected);
    // Sessions and bytes share one decision: one more is a take of one.
    EXPECT_EQ(share.check(c.link_holds, c.node_holds, 1), c.expected);
  }
}

// A take of many at once (an aux file's bytes) is admitted as its last one
// alone would be.
TEST(link_share, a_take_of_many_counts_its_last) {
  struct case_t {
    const char* name;
    std::size_t link_holds;
    std::size_t node_holds;
    std::size_t amount;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing", 39, 100, 0, verdict_t::admit},
      {"one, as a single take", 20, 80, 1, verdict_t::over_share},
      {"up to the link's bound", 30, 30, 10, verdict_t::admit},
      {"past the link's bound", 35, 35, 6, verdict_t::link_full},
      {"more than a link may hold", 0, 0, 41, verdict_t::link_full},
      {"past the node's bound", 0, 95, 6, verdict_t::node_full},
      {"up to the guaranteed share from the reserve", 0, 70, 10, verdict_t::admit},
      {"one past the guaranteed share in the reserve", 0, 70, 11, verdict_t::over_share},
      {"from the shared room", 10, 30, 20, verdict_t::admit},
      {"more than the shared room leaves the link", 10, 30, 21, verdict_t::over_share},
  };
  const link_share_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check(c.link_holds, c.node_holds, c.amount), c.expected);
  }
}

// Links that each ask for as much as they may, one after the other, against
// the node's real bounds: what each ends up holding.
struct flood_t {
  const char* name;
  share_limits_t limits;
  std::size_t greedy_links;  // each asks for its link bound, in turn
  std::size_t honest_links;  // then these, each with all its scans in flight
  std::size_t honest_gets;   // what each of those holds at the end
};

std::size_t fill(const link_share_t& share, std::size_t wanted, std::size_t& node_holds) {
  std::size_t holds = 0;
  for (std::size_t n = 0; n < wanted; ++n)
    if (share.check(holds, node_holds) == verdict_t::admit) ++holds, ++node_holds;
  return holds;
}

TEST(link_share, an_honest_requester_keeps_its_share_whatever_links_came_before) {
  const share_limits_t aux{max_node_aux_sessions, max_link_aux_sessions, guaranteed_link_sessions,
                           node_aux_session_reserve};
  const share_limits_t engine{max_node_sessions, max_link_sessions, guaranteed_link_sessions, node_session_reserve};
  const flood_t floods[] = {
      // One peer, as many links as it may hold, each full: five honest
      // requesters keep every scan in flight.
      {"aux sessions, one peer", aux, 8, 5, max_link_scans},
      {"engine sessions, one peer", engine, 8, 5, max_link_scans},
      // Many peers: the honest requesters keep their guaranteed share.
      {"aux sessions, six peers", aux, 48, 5, guaranteed_link_sessions},
      {"engine sessions, eight peers", engine, 64, 5, guaranteed_link_sessions},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    const link_share_t share(flood.limits);
    std::size_t node_holds = 0;
    for (std::size_t n = 0; n < flood.greedy_links; ++n) fill(share, flood.limits.link, node_holds);
    for (std::size_t n = 0; n < flood.honest_links; ++n)
      EXPECT_EQ(fill(share, max_link_scans, node_holds), flood.honest_gets) << "honest link " << n;
    EXPECT_LE(node_holds, flood.limits.node);
  }
}

// Where the descriptors leave fewer aux sessions than the node's bound, the
// share is of what they leave.
TEST(link_share, a_smaller_pool_keeps_its_reserve_and_room_for_one_more_link) {
  const share_limits_t aux{max_node_aux_sessions, max_link_aux_sessions, guaranteed_link_sessions,
                           node_aux_session_reserve};
  struct case_t {
    std::size_t room;
    share_limits_t expected;
  };
  const case_t cases[] = {
      {max_node_aux_sessions + 1, aux},
      {max_node_aux_sessions, aux},
      // A soft descriptor limit of 4096, and of 1024.
      {1536, {.node = 1536, .link = max_link_aux_sessions, .guaranteed = 42, .reserve = 384}},
      {384, {.node = 384, .link = max_link_aux_sessions, .guaranteed = 10, .reserve = 96}},
      {0, {.node = 0, .link = max_link_aux_sessions, .guaranteed = 0, .reserve = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const share_limits_t got = aux.within(c.room, 8);
    EXPECT_EQ(got.node, c.expected.node);
    EXPECT_EQ(got.link, c.expected.link);
    EXPECT_EQ(got.guaranteed, c.expected.guaranteed);
    EXPECT_EQ(got.reserve, c.expected.reserve);
  }
  // One peer's eight links, all full, leave one more link its guaranteed
  // share of each smaller pool.
  for (const std::size_t room : {std::size_t{100}, std::size_t{384}, std::size_t{1536}, std::size_t{5000}}) {
    SCOPED_TRACE(room);
    const share_limits_t limits = aux.within(room, 8);
    const link_share_t share(limits);
    std::size_t node_holds = 0;
    for (int n = 0; n < 8; ++n) fill(share, limits.link, node_holds);
    EXPECT_EQ(fill(share, limits.guaranteed, node_holds), limits.guaranteed);
    EXPECT_GT(limits.guaranteed, 0u);
    EXPECT_LE(node_holds, room);
  }
}

TEST(link_share, the_node_bound_holds_however_many_links_ask) {
  const link_share_t share(small_share);
  std::size_t node_holds = 0;
  for (int n = 0; n < 50; ++n) fill(share, small_share.link, node_holds);
  EXPECT_EQ(node_holds, small_share.node);
}

}  // namespace
}  // namespace vx::channel::engine
