#include "share/rule.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx/link/link_gate.hpp"

namespace vx::share {
namespace {

using link::accepted_link_share;
using link::guaranteed_source_links;
using link::max_accepted_links;
using link::max_links_of_one_source;

using share_verdict_t = verdict_t;

// The shape of the links', handshakes' and peers' descriptors' pools: a
// guaranteed part that shrinks to an even part of the node as sources come,
// and a full node that gives way to a source below it.
constexpr limits_t shrinking(amount_t node, amount_t guaranteed, amount_t reserve) {
  return {.node = node, .guaranteed = guaranteed, .reserve = reserve, .guaranteed_shrinks = true, .gives_way = true};
}
// 100 links for the node, 10 guaranteed to each source, 30 kept for sources
// below that.
constexpr limits_t small_share = shrinking(100, 10, 30);

TEST(shrinking_guaranteed, verdicts_for_what_the_source_and_the_node_hold) {
  struct case_t {
    const char* name;
    holdings_t held;  // of the source, in all, most of another, other sources
    share_verdict_t expected;
  };
  const case_t cases[] = {
      {"nothing held", {0, 0, 0, 0}, share_verdict_t::admit},
      {"a source alone, its guaranteed links", {9, 9, 0, 0}, share_verdict_t::admit},
      // Others hold all but the reserve: a source that holds little is admitted.
      {"others at the reserve, a new source", {0, 70, 60, 2}, share_verdict_t::admit},
      {"others deep in the reserve, a source below its share", {9, 99, 60, 4}, share_verdict_t::admit},
      {"others at the reserve, a source at its share", {10, 70, 60, 1}, share_verdict_t::over_share},
      {"in the reserve, a source past its share", {20, 80, 60, 1}, share_verdict_t::over_share},
      // Above the reserve, a source past its guaranteed links stays below the
      // shared room left.
      {"shared room 40 left, source 29 past", {39, 30, 0, 0}, share_verdict_t::admit},
      {"shared room 20 left, source 19 past", {29, 50, 21, 1}, share_verdict_t::admit},
      {"shared room 20 left, source 20 past", {30, 50, 20, 1}, share_verdict_t::over_share},
      {"shared room 1 left, source at its share", {10, 69, 59, 1}, share_verdict_t::admit},
      {"shared room 1 left, source 1 past", {11, 69, 58, 1}, share_verdict_t::over_share},
      // With more sources than can hold their guaranteed links, the share
      // is an even part of the node; the reserve is kept for sources below
      // it, however little the others hold.
      {"room left in the reserve, fifty sources, one above the even part", {5, 90, 5, 49},
       share_verdict_t::over_share},
      {"room left in the reserve, fifty sources, one below the even part", {1, 90, 5, 49}, share_verdict_t::admit},
      {"room above the reserve, fifty sources, one above the even part", {5, 50, 5, 49}, share_verdict_t::admit},
      {"shared room 10 left, fifty sources, one 10 past the even part", {12, 60, 5, 49},
       share_verdict_t::over_share},
      {"one place left, a hundred sources, one at the even part", {1, 99, 1, 99}, share_verdict_t::over_share},
      // The node full: a source below its fair share takes the place of a
      // link of the source that holds most, while that one holds more than
      // the fair share.
      {"full, a new source, another far past its share", {0, 100, 60, 3}, share_verdict_t::take_place},
      {"full, a source below its share, another 1 past", {9, 100, 11, 8}, share_verdict_t::take_place},
      {"full, a new source, every other at its share", {0, 100, 10, 9}, share_verdict_t::node_full},
      {"full, a source at its share", {10, 100, 60, 3}, share_verdict_t::node_full},
      {"full, the source that holds most", {60, 100, 10, 4}, share_verdict_t::node_full},
      // More sources than can hold their guaranteed links: the share is an
      // even part of the node, the new source counted.
      {"full, eleven sources at 9 or more, a new one", {0, 100, 10, 10}, share_verdict_t::take_place},
      {"full, eleven sources, one at the even part", {9, 100, 10, 10}, share_verdict_t::node_full},
      {"full, eleven sources, one below the even part", {8, 100, 10, 10}, share_verdict_t::take_place},
      {"full, eleven sources, the most at the even part", {0, 100, 9, 10}, share_verdict_t::node_full},
      {"full, a hundred sources, a new one", {0, 100, 2, 99}, share_verdict_t::take_place},
      {"full, a hundred sources, the most at one", {0, 100, 1, 99}, share_verdict_t::node_full},
      {"full, a source for every link, a new one", {0, 100, 50, 100}, share_verdict_t::node_full},
      // Links closed and still stored count until they go.
      {"past full, a new source", {0, 103, 60, 3}, share_verdict_t::take_place},
      {"past full, a source past its share", {20, 103, 60, 3}, share_verdict_t::node_full},
  };
  const rule_t share(small_share);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share.check(c.held), c.expected);
  }
}

TEST(shrinking_guaranteed, the_fair_share_is_the_guaranteed_links_or_an_even_part_of_the_node) {
  const struct {
    std::size_t other_sources;
    std::size_t share;
  } cases[] = {{0, 10}, {1, 10}, {9, 10}, {10, 9}, {11, 8}, {19, 5}, {49, 2}, {50, 1}, {99, 1}, {100, 0}, {500, 0}};
  const rule_t share(small_share);
  for (const auto& c : cases) EXPECT_EQ(share.even_share(c.other_sources), c.share) << c.other_sources << " others";
  EXPECT_TRUE(share.shares_fit_the_node());
  EXPECT_TRUE(rule_t(shrinking(7, 3, 0)).shares_fit_the_node());
  EXPECT_EQ(rule_t(accepted_link_share).even_share(0), guaranteed_source_links);
  EXPECT_EQ(rule_t(accepted_link_share).even_share(63), 16u);
  EXPECT_EQ(rule_t(accepted_link_share).even_share(64), 15u);
  EXPECT_EQ(rule_t(accepted_link_share).even_share(201), 5u);
  EXPECT_EQ(rule_t(accepted_link_share).even_share(1001), 1u);
  EXPECT_EQ(rule_t(accepted_link_share).even_share(1024), 0u);
}

// Over every state of a small node: a full node always has a source above
// the share of one below it, and a displacement leaves the new link's source
// at most at its share and the one that gave way at least at it, so that one
// never takes its link back.
TEST(shrinking_guaranteed, giving_way_settles_at_the_fair_share_and_never_swings_back) {
  const limits_t limits = shrinking(12, 4, 3);
  const rule_t share(limits);
  std::size_t displacements = 0;
  for (std::size_t others = 0; others <= limits.node + 1; ++others) {
    const std::size_t fair = share.even_share(others);
    for (std::size_t all = limits.node; all <= limits.node + 2; ++all) {
      for (std::size_t held = 0; held <= all; ++held) {
        // Others hold all - held among `others` sources: the most holds at
        // least an even part of it.
        const std::size_t rest = all - held;
        if (others == 0 && rest > 0) continue;
        const std::size_t least_most = others == 0 ? 0 : (rest + others - 1) / others;
        if (held < fair) {
          EXPECT_GT(least_most, fair) << others << " others, " << held << " held, " << all << " in all";
        }
        for (std::size_t most = least_most; most <= rest; ++most) {
          if (share.check({held, all, most, others}) != share_verdict_t::take_place) continue;
          ++displacements;
          EXPECT_LE(held + 1, fair);
          EXPECT_GE(most - 1, fair);
          // The one that gave way asks again; the new link's source is one
          // of its others, as it was one of theirs.
          EXPECT_NE(share.check({most - 1, all, std::max(held + 1, most - 1), others}),
                    share_verdict_t::take_place)
              << others << " others, " << held << " held, " << most << " the most";
        }
      }
    }
  }
  EXPECT_GT(displacements, 0u);
}

TEST(shrinking_guaranteed, one_source_alone_takes_half_the_room_above_the_reserve) {
  // It holds h while h - 10 < (100 - h) - 30: up to 39.
  EXPECT_EQ(rule_t(small_share).most_one_party_holds(), 40u);
  EXPECT_EQ(rule_t(shrinking(100, 10, 100)).most_one_party_holds(), 10u);
  EXPECT_EQ(rule_t(shrinking(5, 10, 30)).most_one_party_holds(), 5u);
  EXPECT_EQ(max_links_of_one_source, 392u);
}

// Sources that ask for links one after the other, each holding what it is
// given; a displaced link leaves the source that holds most.
class node_links_t {
public:
  explicit node_links_t(const limits_t& limits) : share_(limits) {}

  std::size_t add_source() {
    holds_.push_back(0);
    return holds_.size() - 1;
  }

  // Asks for one more link up to `wanted` times, until it is refused (asking
  // again would change nothing); what the source holds then.
  std::size_t ask(std::size_t source, std::size_t wanted) {
    for (std::size_t n = 0; n < wanted; ++n) {
      const auto most = most_of_another(source);
      const holdings_t held{.party = holds_[source],
                            .node = all(),
                            .most_of_another = most == holds_.size() ? 0 : holds_[most],
                            .other_parties = holding_sources() - (holds_[source] > 0 ? 1 : 0)};
      switch (share_.check(held)) {
        case share_verdict_t::admit:
          ++holds_[source];
          break;
        case share_verdict_t::take_place:
          --holds_[most];
          ++holds_[source];
          ++displacements_;
          ++given_way_[most];
          if (displaced_.count({source, most}) > 0) ++swings_back_;
          displaced_.insert({most, source});
          break;
        case share_verdict_t::party_full:
        case share_verdict_t::over_share:
        case share_verdict_t::node_full:
          return holds_[source];
      }
    }
    return holds_[source];
  }

  // One link of the source goes.
  void release(std::size_t source) { --holds_[source]; }

  std::size_t all() const {
    std::size_t sum = 0;
    for (const std::size_t held : holds_) sum += held;
    return sum;
  }
  std::size_t holds(std::size_t source) const { return holds_[source]; }
  std::size_t holding_sources() const {
    return static_cast<std::size_t>(std::count_if(holds_.begin(), holds_.end(), [](std::size_t held) { return held > 0; }));
  }
  // What every source is sure of now.
  std::size_t fair_share() const {
    const std::size_t sources = holding_sources();
    return share_.even_share(sources == 0 ? 0 : sources - 1);
  }
  std::size_t displacements() const { return displacements_; }
  // Links the source gave way with.
  std::size_t given_way(std::size_t source) const {
    const auto found = given_way_.find(source);
    return found == given_way_.end() ? 0 : found->second;
  }
  // Displacements that gave a source back a link it had once given way to
  // the other for.
  std::size_t swings_back() const { return swings_back_; }

private:
  std::size_t most_of_another(std::size_t source) const {
    std::size_t most = holds_.size();
    for (std::size_t other = 0; other < holds_.size(); ++other) {
      if (other != source && (most == holds_.size() || holds_[other] > holds_[most])) most = other;
    }
    return most;
  }

  rule_t share_;
  std::vector<std::size_t> holds_;
  std::size_t displacements_ = 0;
  std::size_t swings_back_ = 0;
  std::map<std::size_t, std::size_t> given_way_;
  // (gave way, took its place)
  std::set<std::pair<std::size_t, std::size_t>> displaced_;
};

// Flooding sources, each asking for every link of the node again and again,
// then honest nodes from sources of their own, each wanting three links:
// what the honest ones end up holding, against the node's real bounds.
TEST(shrinking_guaranteed, an_honest_source_gets_its_links_whatever_flooding_sources_came_before) {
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
      // Every source at its guaranteed links: a new source is sure of an
      // even part of the node, and takes it from them.
      {"sixty-four sources", 64, 4, 3},
      {"two hundred sources", 200, 20, 3},
      {"a thousand sources", 1000, 4, 1},
      // A source for every link of the node: full for good.
      {"a source for every link", max_accepted_links, 1, 0},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    node_links_t node(accepted_link_share);
    std::vector<std::size_t> flooding;
    for (std::size_t n = 0; n < flood.flooding_sources; ++n) flooding.push_back(node.add_source());
    // Each refills after the others, twice over.
    for (int round = 0; round < 2; ++round)
      for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
    if (flood.flooding_sources == 1) {
      EXPECT_EQ(node.holds(flooding.front()), max_links_of_one_source);
    }
    for (std::size_t n = 0; n < flood.honest_sources; ++n) {
      const std::size_t honest = node.add_source();
      EXPECT_EQ(node.ask(honest, 3), flood.honest_gets) << "honest source " << n;
      // The flooders try again at once, and take nothing from it.
      for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
      EXPECT_EQ(node.holds(honest), flood.honest_gets) << "honest source " << n;
    }
    EXPECT_LE(node.all(), max_accepted_links);
    EXPECT_EQ(node.swings_back(), 0u);
  }
}

// A NAT with many honest nodes behind it is one source: it keeps linking
// while the node has room.
TEST(shrinking_guaranteed, many_honest_nodes_behind_one_address_keep_linking) {
  node_links_t node(accepted_link_share);
  const std::size_t nat = node.add_source();
  const std::size_t other = node.add_source();
  node.ask(other, guaranteed_source_links);
  // A hundred nodes, each with both ends' links and a failed one.
  EXPECT_EQ(node.ask(nat, 300), 300u);
}

// A NAT of a hundred honest nodes, one link each, and an honest node alone on
// its source, against a flood of sources that each take every link they can,
// again and again; the honest nodes link again whenever they lost a link.
// Whether the honest ones came first or last, the single node always links,
// the NAT keeps at least the fair share, and the asking settles: a round in
// which everyone asks again closes nothing, and no source ever takes back a
// link it gave way for.
TEST(shrinking_guaranteed, floods_of_sources_leave_a_single_node_its_link_and_a_nat_its_fair_share) {
  constexpr std::size_t nat_nodes = 100;
  constexpr std::size_t most_rounds = 4;
  const struct {
    std::size_t flooding_sources;
    std::size_t nat_keeps;  // the fair share once all are in, or more
  } floods[] = {{1, nat_nodes}, {64, 15}, {200, 5}, {1000, 1}};
  for (const auto& flood : floods) {
    for (const bool honest_first : {true, false}) {
      SCOPED_TRACE(std::to_string(flood.flooding_sources) + (honest_first ? " sources after" : " sources before") +
                   " the honest ones");
      node_links_t node(accepted_link_share);
      const std::size_t nat = node.add_source();
      const std::size_t single = node.add_source();
      bool honest_in = false;
      std::size_t single_unlinked = 0;
      std::size_t nat_below_share = 0;
      auto honest_link = [&] {
        honest_in = true;
        node.ask(nat, nat_nodes - node.holds(nat));
        node.ask(single, 1 - node.holds(single));
        if (node.holds(single) != 1) ++single_unlinked;
        if (node.holds(nat) < std::min(nat_nodes, node.fair_share())) ++nat_below_share;
      };
      if (honest_first) honest_link();
      std::vector<std::size_t> flooding;
      for (std::size_t n = 0; n < flood.flooding_sources; ++n) {
        flooding.push_back(node.add_source());
        node.ask(flooding.back(), max_accepted_links);
        if (honest_in) honest_link();
      }
      if (!honest_first) honest_link();
      // Everyone asks again until a round changes nothing.
      std::size_t rounds = 0;
      for (bool changed = true; changed && rounds < most_rounds; ++rounds) {
        const std::size_t displacements = node.displacements();
        const std::size_t all = node.all();
        for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
        honest_link();
        changed = node.displacements() != displacements || node.all() != all;
      }
      EXPECT_LT(rounds, most_rounds) << "the asking does not settle";
      EXPECT_EQ(single_unlinked, 0u);
      EXPECT_EQ(nat_below_share, 0u);
      EXPECT_EQ(node.holds(single), 1u);
      EXPECT_GE(node.holds(nat), flood.nat_keeps);
      EXPECT_EQ(node.fair_share(), std::min(guaranteed_source_links, flood.nat_keeps));
      EXPECT_LE(node.all(), max_accepted_links);
      EXPECT_EQ(node.swings_back(), 0u);
    }
  }
}

// A full node of more sources than can hold their guaranteed links, where a
// NAT gave way down to the fair share. A source that lets one of its links go
// and links again, over and over, finds the place it freed; the NAT's nodes,
// trying again in between, must not take that place only to give it up at
// once: that would close one of the NAT's links at every relink.
TEST(shrinking_guaranteed, a_source_that_relinks_closes_no_link_of_one_that_gave_way) {
  constexpr std::size_t nat_nodes = 100;
  constexpr std::size_t relinks = 50;
  for (const std::size_t flooding_sources : {100u, 200u, 1000u}) {
    SCOPED_TRACE(std::to_string(flooding_sources) + " flooding sources");
    node_links_t node(accepted_link_share);
    const std::size_t nat = node.add_source();
    node.ask(nat, nat_nodes);
    std::vector<std::size_t> flooding;
    for (std::size_t n = 0; n < flooding_sources; ++n) {
      flooding.push_back(node.add_source());
      node.ask(flooding.back(), max_accepted_links);
    }
    for (const std::size_t source : flooding) node.ask(source, max_accepted_links);
    node.ask(nat, nat_nodes - node.holds(nat));
    ASSERT_EQ(node.all(), max_accepted_links);
    const std::size_t nat_held = node.holds(nat);
    const std::size_t given_way = node.given_way(nat);
    ASSERT_LT(nat_held, guaranteed_source_links);
    ASSERT_GT(given_way, 0u);

    for (std::size_t n = 0; n < relinks; ++n) {
      const std::size_t source = flooding[n % flooding.size()];
      node.release(source);
      node.ask(nat, nat_nodes - node.holds(nat));
      node.ask(source, 1);
    }
    EXPECT_EQ(node.given_way(nat), given_way);
    EXPECT_EQ(node.holds(nat), nat_held);
  }
}

}  // namespace
}  // namespace vx::share
