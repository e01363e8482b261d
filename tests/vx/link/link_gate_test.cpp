#include "vx/link/link_gate.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vx::link {
namespace {

using link_verdict_t = link_gate_t::verdict_t;

TEST(link_gate, verdicts_for_the_links_peers_hold) {
  struct case_t {
    const char* name;
    std::size_t links;
    std::size_t links_of_node;
    link_verdict_t expected;
  };
  // 3 per node id, 10 in all.
  const accepted_link_limits_t limits{3, 10};
  const case_t cases[] = {
      {"nothing stored", 0, 0, link_verdict_t::admit},
      {"a second link of one node", 5, 1, link_verdict_t::admit},
      {"the node's last one", 9, 2, link_verdict_t::admit},
      {"one past the node's bound", 4, 3, link_verdict_t::node_full},
      {"far past the node's bound", 9, 7, link_verdict_t::node_full},
      {"all full, a new node", 10, 0, link_verdict_t::full},
      {"all full, a node with room", 10, 2, link_verdict_t::full},
      {"both full: the node's bound is named", 10, 3, link_verdict_t::node_full},
  };
  const link_gate_t gate(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.check(c.links, c.links_of_node), c.expected);
  }
}

TEST(link_gate, the_default_bounds_leave_an_honest_mesh_room) {
  const link_gate_t gate;
  EXPECT_EQ(gate.limits().per_node, max_links_per_node);
  EXPECT_EQ(gate.limits().total, max_accepted_links);
  EXPECT_LT(max_links_per_node, max_accepted_links);
  // Both ends of a pair opening at once, and a failed link still in use.
  EXPECT_EQ(gate.check(2, 2), link_verdict_t::admit);
  EXPECT_EQ(gate.check(max_accepted_links - 1, max_links_per_node - 1), link_verdict_t::admit);
}

TEST(link_gate, every_refusal_has_its_own_reason) {
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::node_full)),
            "its node id holds as many links as it may");
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::full)), "peers hold as many links as they may");
}

}  // namespace
}  // namespace vx::link
