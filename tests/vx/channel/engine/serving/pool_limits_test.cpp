// The engine's pools as the one share rule reads them: what a party holding
// little or much is admitted to, and what sources that ask for all they may
// leave an honest requesting node.

#include <gtest/gtest.h>

#include "share/rule.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/engine/serving/link_limits.hpp"

namespace vx::channel::engine {
namespace {

using share::verdict_t;
using pool_rule_t = share::rule_t;
using pool_limits_t = share::limits_t;

// 100 for the node, 40 for one party, 10 guaranteed to each, 30 kept for
// parties below their guaranteed share.
constexpr pool_limits_t small_share{.node = 100, .party = 40, .guaranteed = 10, .reserve = 30};

TEST(engine_pools, verdicts_for_what_the_link_and_the_node_hold) {
  struct case_t {
    const char* name;
    std::size_t party_holds;
    std::size_t node_holds;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing held", 0, 0, verdict_t::admit},
      {"the party at its bound", 40, 40, verdict_t::party_full},
      {"the party at its bound, the node full", 40, 100, verdict_t::party_full},
      {"the node full, the party holding nothing", 0, 100, verdict_t::node_full},
      {"the node full, the party below its guaranteed share", 9, 100, verdict_t::node_full},
      // Others hold all but the reserve: a party that holds little is admitted.
      {"others at the reserve, a new party", 0, 70, verdict_t::admit},
      {"others deep in the reserve, a party below its share", 9, 99, verdict_t::admit},
      {"others at the reserve, a party at its share", 10, 70, verdict_t::over_share},
      {"in the reserve, a party past its share", 20, 80, verdict_t::over_share},
      // Above the reserve, a party past its guaranteed share stays below the
      // shared room left: 40 left above the reserve after 30 held.
      {"shared room left, a party just past its share", 10, 30, verdict_t::admit},
      {"shared room 40 left, party 29 past", 39, 30, verdict_t::admit},
      {"shared room 20 left, party 29 past", 39, 50, verdict_t::over_share},
      {"shared room 20 left, party 19 past", 29, 50, verdict_t::admit},
      {"shared room 20 left, party 20 past", 30, 50, verdict_t::over_share},
      {"shared room 1 left, party at its share", 10, 69, verdict_t::admit},
      {"shared room 1 left, party 1 past", 11, 69, verdict_t::over_share},
  };
  const pool_rule_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check({.party = c.party_holds, .node = c.node_holds}), c.expected);
    // Sessions and bytes share one decision: one more is a take of one.
    EXPECT_EQ(share.check({.party = c.party_holds, .node = c.node_holds}, 1), c.expected);
  }
}

// A take of many at once (an aux file's bytes) is admitted as its last one
// alone would be.
TEST(engine_pools, a_take_of_many_counts_its_last) {
  struct case_t {
    const char* name;
    std::size_t party_holds;
    std::size_t node_holds;
    std::size_t amount;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing", 39, 100, 0, verdict_t::admit},
      {"one, as a single take", 20, 80, 1, verdict_t::over_share},
      {"up to the party's bound", 30, 30, 10, verdict_t::admit},
      {"past the party's bound", 35, 35, 6, verdict_t::party_full},
      {"more than a party may hold", 0, 0, 41, verdict_t::party_full},
      {"past the node's bound", 0, 95, 6, verdict_t::node_full},
      {"up to the guaranteed share from the reserve", 0, 70, 10, verdict_t::admit},
      {"one past the guaranteed share in the reserve", 0, 70, 11, verdict_t::over_share},
      {"from the shared room", 10, 30, 20, verdict_t::admit},
      {"more than the shared room leaves the party", 10, 30, 21, verdict_t::over_share},
  };
  const pool_rule_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check({.party = c.party_holds, .node = c.node_holds}, c.amount), c.expected);
  }
}

// Sources that each ask for as much as they may, one after the other,
// against the node's real bounds: what each ends up holding.
struct flood_t {
  const char* name;
  pool_limits_t limits;
  std::size_t greedy_sources;  // each asks for its source bound, in turn
  std::size_t honest_sources;  // then these, each with all its scans in flight
  std::size_t honest_gets;     // what each of those holds at the end
};

std::size_t fill(const pool_rule_t& share, std::size_t wanted, std::size_t& node_holds) {
  std::size_t holds = 0;
  for (std::size_t n = 0; n < wanted; ++n)
    if (share.check({.party = holds, .node = node_holds}) == verdict_t::admit) ++holds, ++node_holds;
  return holds;
}

TEST(engine_pools, an_honest_requester_keeps_its_share_whatever_sources_came_before) {
  const pool_limits_t aux = link_limits_t{}.aux_session_share();
  const pool_limits_t engine = link_limits_t{}.session_share();
  const flood_t floods[] = {
      // One source, as many links as it likes, each full: five honest
      // requesters keep every scan in flight.
      {"aux sessions, one source", aux, 1, 5, max_link_scans},
      {"engine sessions, one source", engine, 1, 5, max_link_scans},
      // Many sources: the honest requesters keep their guaranteed share.
      {"aux sessions, eight sources", aux, 8, 5, guaranteed_source_sessions},
      {"engine sessions, eight sources", engine, 8, 5, guaranteed_source_sessions},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    const pool_rule_t share(flood.limits);
    std::size_t node_holds = 0;
    for (std::size_t n = 0; n < flood.greedy_sources; ++n) fill(share, flood.limits.party, node_holds);
    for (std::size_t n = 0; n < flood.honest_sources; ++n)
      EXPECT_EQ(fill(share, max_link_scans, node_holds), flood.honest_gets) << "honest source " << n;
    EXPECT_LE(node_holds, flood.limits.node);
  }
}

// Where the descriptors leave fewer aux sessions than the node's bound, the
// share is of what they leave.
TEST(engine_pools, a_smaller_pool_keeps_its_reserve_and_room_for_one_more_source) {
  const pool_limits_t aux = link_limits_t{}.aux_session_share();
  struct case_t {
    std::size_t room;
    pool_limits_t expected;
  };
  const case_t cases[] = {
      {max_node_aux_sessions + 1, aux},
      {max_node_aux_sessions, aux},
      // A soft descriptor limit of 4096, and of 1024 (half the peers' part).
      {1280, {.node = 1280, .party = max_source_aux_sessions, .guaranteed = 35, .reserve = 320}},
      {320, {.node = 320, .party = max_source_aux_sessions, .guaranteed = 8, .reserve = 80}},
      {0, {.node = 0, .party = max_source_aux_sessions, .guaranteed = 0, .reserve = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const pool_limits_t got = aux.within(c.room, aux_descriptor_reserve_sources);
    EXPECT_EQ(got.node, c.expected.node);
    EXPECT_EQ(got.party, c.expected.party);
    EXPECT_EQ(got.guaranteed, c.expected.guaranteed);
    EXPECT_EQ(got.reserve, c.expected.reserve);
  }
  // Eight sources, all full, leave one more source its guaranteed share of
  // each smaller pool.
  for (const std::size_t room : {std::size_t{100}, std::size_t{384}, std::size_t{1536}, std::size_t{5000}}) {
    SCOPED_TRACE(room);
    const pool_limits_t limits = aux.within(room, aux_descriptor_reserve_sources);
    const pool_rule_t share(limits);
    std::size_t node_holds = 0;
    for (std::size_t n = 0; n < aux_descriptor_reserve_sources; ++n) fill(share, limits.party, node_holds);
    EXPECT_EQ(fill(share, limits.guaranteed, node_holds), limits.guaranteed);
    EXPECT_GT(limits.guaranteed, 0u);
    EXPECT_LE(node_holds, room);
  }
}

TEST(engine_pools, the_node_bound_holds_however_many_parties_ask) {
  const pool_rule_t share(small_share);
  std::size_t node_holds = 0;
  for (int n = 0; n < 50; ++n) fill(share, small_share.party, node_holds);
  EXPECT_EQ(node_holds, small_share.node);
}

// What a clients_t applies by default is the node's own pools, their shape
// and all; a test that lowers the numbers keeps the shape.
TEST(engine_pools, the_serving_sides_limits_are_the_nodes_own) {
  const link_limits_t lowered{.node_aux_sessions = 8, .guaranteed_aux_sessions = 2, .aux_session_reserve = 2,
                              .party_aux_sessions = 6};
  const struct {
    const char* pool;
    pool_limits_t got;
    pool_limits_t expected;
  } cases[] = {
      {"engine sessions", link_limits_t{}.session_share(), engine_session_limits},
      {"aux sessions", link_limits_t{}.aux_session_share(), aux_session_limits},
      {"aux sessions under 1024 descriptors", link_limits_t{}.aux_session_share_at(1024),
       aux_session_limits_at(1024)},
      {"aux sessions under 65536 descriptors", link_limits_t{}.aux_session_share_at(65536), aux_session_limits},
      {"aux bytes", link_limits_t{}.aux_byte_share(), aux_byte_limits},
      {"bytes for the local engine", link_limits_t{}.engine_queue_share(), engine_queue_limits},
      {"aux sessions lowered", lowered.aux_session_share(),
       {.node = 8, .party = 6, .guaranteed = 2, .reserve = 2, .gives_way = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(c.got.node, c.expected.node);
    EXPECT_EQ(c.got.party, c.expected.party);
    EXPECT_EQ(c.got.guaranteed, c.expected.guaranteed);
    EXPECT_EQ(c.got.reserve, c.expected.reserve);
    EXPECT_EQ(c.got.guaranteed_shrinks, c.expected.guaranteed_shrinks);
    EXPECT_EQ(c.got.flat_past_guaranteed, c.expected.flat_past_guaranteed);
    EXPECT_EQ(c.got.gives_way, c.expected.gives_way);
    EXPECT_EQ(c.got.keeps_whole_even_part, c.expected.keeps_whole_even_part);
  }
}

}  // namespace
}  // namespace vx::channel::engine
