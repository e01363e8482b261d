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
    std::size_t links_of_key;
    link_verdict_t expected;
  };
  // 3 per key, 10 in all.
  const accepted_link_limits_t limits{3, 10};
  const case_t cases[] = {
      {"nothing stored", 0, 0, link_verdict_t::admit},
      {"a second link of one key", 5, 1, link_verdict_t::admit},
      {"the key's last one", 9, 2, link_verdict_t::admit},
      {"a new key beside a full one", 3, 0, link_verdict_t::admit},
      {"one past the key's bound", 4, 3, link_verdict_t::key_full},
      {"far past the key's bound", 9, 7, link_verdict_t::key_full},
      {"all full, a new key", 10, 0, link_verdict_t::full},
      {"all full, a key with room", 10, 2, link_verdict_t::full},
      {"both full: the key's bound is named", 10, 3, link_verdict_t::key_full},
  };
  const link_gate_t gate(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.check(c.links, c.links_of_key), c.expected);
  }
}

TEST(link_gate, every_refusal_has_its_own_reason) {
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::key_full)), "its key holds as many links as it may");
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::full)), "peers hold as many links as they may");
}

}  // namespace
}  // namespace vx::link
