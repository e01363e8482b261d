#include "vx/link/source_share.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "vx/link/link_gate.hpp"

namespace vx::link {
namespace {

using share_verdict_t = source_share_t::verdict_t;

// 100 links for the node, 10 guaranteed to each source, 30 kept for sources
// below that.
constexpr source_share_limits_t small_share{.node = 100, .guaranteed = 10, .reserve = 30};

TEST(source_share, verdicts_for_what_the_source_and_the_node_hold) {
  struct case_t {
    const char* name;
    std::size_t source_holds;
    std::size_t node_holds;
    std::size_t most_of_another;
    share_verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing held", 0, 0, 0, share_verdict_t::admit},
      {"a source alone, its guaranteed links", 9, 9, 0, share_verdict_t::admit},
      // Others hold all but the reserve: a source that holds little is admitted.
      {"others at the reserve, a new source", 0, 70, 60, share_verdict_t::admit},
      {"others deep in the reserve, a source below its share", 9, 99, 60, share_verdict_t::admit},
      {"others at the reserve, a source at its share", 10, 70, 60, share_verdict_t::over_share},
      {"in the reserve, a source past its share", 20, 80, 60, share_verdict_t::over_share},
      // Above the reserve, a source past its guaranteed links stays below the
      // shared room left.
      {"shared room 40 left, source 29 past", 39, 30, 0, share_verdict_t::admit},
      {"shared room 20 left, source 19 past", 29, 50, 21, share_verdict_t::admit},
      {"shared room 20 left, source 20 past", 30, 50, 20, share_verdict_t::over_share},
      {"shared room 1 left, source at its share", 10, 69, 59, share_verdict_t::admit},
      {"shared room 1 left, source 1 past", 11, 69, 58, share_verdict_t::over_share},
      // The node full: a source below its guaranteed links takes the place of
      // a link of the source that holds most, while that one holds more than
      // its own guaranteed links.
      {"full, a new source, another far past its share", 0, 100, 60, share_verdict_t::displace_most},
      {"full, a source below its share, another 1 past", 9, 100, 11, share_verdict_t::displace_most},
      {"full, a new source, every other at its share", 0, 100, 10, share_verdict_t::node_full},
      {"full, a source at its share", 10, 100, 60, share_verdict_t::node_full},
      {"full, the source that holds most", 60, 100, 10, share_verdict_t::node_full},
      // Links closed and still stored count until they go.
      {"past full, a new source", 0, 103, 60, share_verdict_t::displace_most},
      {"past full, a source past its share", 20, 103, 60, share_verdict_t::node_full},
  };
  const source_share_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check(c.source_holds, c.node_holds, c.most_of_another), c.expected);
  }
}

TEST(source_share, one_source_alone_takes_half_the_room_above_the_reserve) {
  // It holds h while h - 10 < (100 - h) - 30: up to 39.
  EXPECT_EQ(source_share_t(small_share).most_one_source_holds(), 40u);
  EXPECT_EQ(source_share_t({.node = 100, .guaranteed = 10, .reserve = 100}).most_one_source_holds(), 10u);
  EXPECT_EQ(source_share_t({.node = 5, .guaranteed = 10, .reserve = 30}).most_one_source_holds(), 5u);
  EXPECT_EQ(max_links_of_one_source, 392u);
}

// Sources that ask for links one after the other, each holding what it is
// given; a displaced link leaves the source that holds most.
class node_links_t {
public:
  explicit node_links_t(const source_share_limits_t& limits) : share_(limits) {}

  std::size_t add_source() {
    holds_.push_back(0);
    return holds_.size() - 1;
  }

  // Asks `wanted` times for one more link; what the source holds then.
  std::size_t ask(std::size_t source, std::size_t wanted) {
    for (std::size_t n = 0; n < wanted; ++n) {
      const auto most = most_of_another(source);
      switch (share_.check(holds_[source], all(), most == holds_.size() ? 0 : holds_[most])) {
        case share_verdict_t::admit:
          ++holds_[source];
          break;
        case share_verdict_t::displace_most:
          --holds_[most];
          ++holds_[source];
          break;
        case share_verdict_t::over_share:
        case share_verdict_t::node_full:
          break;
      }
    }
    return holds_[source];
  }

  std::size_t all() const {
    std::size_t sum = 0;
    for (const std::size_t held : holds_) sum += held;
    return sum;
  }
  std::size_t holds(std::size_t source) const { return holds_[source]; }

private:
  std::size_t most_of_another(std::size_t source) const {
    std::size_t most = holds_.size();
    for (std::size_t other = 0; other < holds_.size(); ++other) {
      if (other != source && (most == holds_.size() || holds_[other] > holds_[most])) most = other;
    }
    return most;
  }

  source_share_t share_;
  std::vector<std::size_t> holds_;
};

// Flooding sources, each asking for every link of the node again and again,
// then honest nodes from sources of their own, each wanting three links:
// what the honest ones end up holding, against the node's real bounds.
TEST(source_share, an_honest_source_gets_its_links_whatever_flooding_sources_came_before) {
  struct flood_t {
    const char* name;
    std::size_t flooding_sources;
    std::size_t honest_sources;
    std::size_t honest_gets;
  };
  const flood_t floods[] = {
      {"one source", 1, 20, 3},
      {"two sources", 2, 20, 3},
      {"sixteen sources, the reserve taken", 16, 20, 3},
      // The node is full from here on; the sources past their guaranteed
      // links give way.
      {"thirty sources", 30, 20, 3},
      {"sixty sources", 60, 4, 3},
      // Every source at its guaranteed links: the node is full for good.
      {"sixty-four sources", 64, 4, 0},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    node_links_t node(accepted_link_share);
    std::vector<std::size_t> flooding;
    for (std::size_t n = 0; n < flood.flooding_sources; ++n) flooding.push_back(node.add_source());
    // Each refills after the others, twice over.
    for (int round = 0; round < 2; ++round)
      for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
    if (flood.flooding_sources == 1) EXPECT_EQ(node.holds(flooding.front()), max_links_of_one_source);
    for (std::size_t n = 0; n < flood.honest_sources; ++n) {
      const std::size_t honest = node.add_source();
      EXPECT_EQ(node.ask(honest, 3), flood.honest_gets) << "honest source " << n;
      // The flooders try again at once, and take nothing from it.
      for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
      EXPECT_EQ(node.holds(honest), flood.honest_gets) << "honest source " << n;
    }
    EXPECT_LE(node.all(), max_accepted_links);
  }
}

// A NAT with many honest nodes behind it is one source: it keeps linking
// while the node has room.
TEST(source_share, many_honest_nodes_behind_one_address_keep_linking) {
  node_links_t node(accepted_link_share);
  const std::size_t nat = node.add_source();
  const std::size_t other = node.add_source();
  node.ask(other, guaranteed_source_links);
  // A hundred nodes, each with both ends' links and a failed one.
  EXPECT_EQ(node.ask(nat, 300), 300u);
}

}  // namespace
}  // namespace vx::link
