#include "vx/link/startup_gate.hpp"

#include "vx/link/link_gate.hpp"
#include "share/holders.hpp"
#include "vx/link/peer_descriptors.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::link {
namespace {

using verdict_t = startup_gate_t::verdict_t;
using boost::asio::ip::make_address;

share::party_t src(const boost::asio::ip::address& address) { return share::party_t::source(address); }
share::party_t src(const std::string& address) { return src(make_address(address)); }

// The gate with the handshakes under way counted by source, as the acceptor
// counts them.
struct counted_gate_t {
  explicit counted_gate_t(const startup_limits_t& limits = {}) : gate(limits) {}

  void add(const boost::asio::ip::address& address) { under_way.add(src(address)); }
  void remove(const boost::asio::ip::address& address) { under_way.remove(src(address)); }
  void remove(const share::party_t& source) { under_way.remove(source); }
  verdict_t check(const boost::asio::ip::address& address, int descriptor, std::size_t limit, unsigned draw,
                  const share::holdings_t& descriptors = {}) const {
    return gate.check(under_way.holdings(src(address)), descriptor, limit, draw, descriptors);
  }
  std::size_t room(int descriptor, std::size_t limit, const share::holdings_t& descriptors = {}) const {
    return gate.room(descriptor, limit, under_way.all(), descriptors);
  }
  std::size_t pending() const { return under_way.all(); }
  std::size_t pending_from(const boost::asio::ip::address& address) const { return under_way.held_by(src(address)); }
  std::size_t sources() const { return under_way.parties(); }
  std::size_t fair_share(const boost::asio::ip::address& address) const {
    return share::rule_t(gate.handshake_share(gate.limits().full))
        .even_share(under_way.holdings(src(address)).other_parties);
  }
  std::optional<std::pair<share::party_t, share::amount_t>> most_other_source(
      const boost::asio::ip::address& address) const {
    return under_way.most_other_than(src(address));
  }
  unsigned drop_percent(std::size_t pending) const { return gate.drop_percent(pending); }
  std::size_t descriptor_ceiling(std::size_t limit) const { return gate.descriptor_ceiling(limit); }

  startup_gate_t gate;
  share::holders_t<int> under_way;
};

// The peers' descriptors by source address, as the tests name them.
struct descriptors_t {
  peer_descriptors_t::hold_t take(const std::string& source) {
    known.insert(source);
    return counts.take(src(source));
  }
  share::holdings_t holdings(const std::string& source) const { return counts.holdings(src(source)); }
  std::size_t of_source(const std::string& source) const { return counts.of_source(src(source)); }
  std::size_t all() const { return counts.all(); }
  // The source other than `except` that holds most.
  std::pair<std::string, std::size_t> most_other(const std::string& except) const {
    std::pair<std::string, std::size_t> most;
    for (const auto& source : known)
      if (source != except && of_source(source) > most.second) most = {source, of_source(source)};
    return most;
  }

  peer_descriptors_t counts;
  std::set<std::string> known;
};

// per source 2, early drop from 4 (at 50 %), full at 8, 16 reserved descriptors.
constexpr startup_limits_t small_gate_limits{2, 4, 50, 8, 16};

TEST(startup_gate, verdicts_for_handshakes_under_way_descriptors_and_draws) {
  struct case_t {
    const char* name;
    std::vector<std::string> under_way;  // one address per handshake
    std::string peer;
    int descriptor;
    std::size_t limit;
    unsigned draw;
    verdict_t expected;
  };
  const std::vector<std::string> three_sources = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  const std::vector<std::string> four_sources = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  const std::vector<std::string> six_sources = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                                "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  const std::vector<std::string> eight_sources = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                  "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"};
  const case_t cases[] = {
      {"nothing under way", {}, "10.0.0.9", 10, 1000, 0, verdict_t::admit},
      {"second from one address", {"10.0.0.1"}, "10.0.0.1", 10, 1000, 0, verdict_t::admit},
      {"third from one address", {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", 10, 1000, 99, verdict_t::source_full},
      {"another address still", {"10.0.0.1", "10.0.0.1"}, "10.0.0.2", 10, 1000, 0, verdict_t::admit},
      {"IPv4 peer of an IPv6 listener counts as IPv4",
       {"10.0.0.1", "10.0.0.1"}, "::ffff:10.0.0.1", 10, 1000, 99, verdict_t::source_full},
      // An IPv6 /64 is one source however many addresses it uses.
      {"third from one IPv6 /64", {"2001:db8::1", "2001:db8::2"}, "2001:db8::3", 10, 1000, 99,
       verdict_t::source_full},
      {"another IPv6 /64 still", {"2001:db8::1", "2001:db8::2"}, "2001:db8:0:1::1", 10, 1000, 0, verdict_t::admit},
      {"third link-local from one interface", {"fe80::1%3", "fe80::2%3"}, "fe80::3%3", 10, 1000, 99,
       verdict_t::source_full},
      {"link-local from another interface still", {"fe80::1%3", "fe80::2%3"}, "fe80::3%4", 10, 1000, 0,
       verdict_t::admit},
      {"below the early drop", three_sources, "10.0.0.9", 10, 1000, 0, verdict_t::admit},
      // The early drop meets only sources at their share (below).
      {"a new source below its share escapes the early drop", four_sources, "10.0.0.9", 10, 1000, 0,
       verdict_t::admit},
      {"early drop rising: 75 % at 6, a source at its share", six_sources, "10.0.0.1", 10, 1000, 74,
       verdict_t::dropped_early},
      {"early drop rising: 75 % at 6, a source at its share, draw above", six_sources, "10.0.0.1", 10, 1000, 75,
       verdict_t::admit},
      // A source for every slot: a new one's share is none.
      {"full", eight_sources, "10.0.0.9", 10, 1000, 99, verdict_t::full},
      {"full, a source at its share", eight_sources, "10.0.0.1", 10, 1000, 99, verdict_t::full},
      {"descriptor just below the reserve", {}, "10.0.0.9", 983, 1000, 0, verdict_t::admit},
      {"descriptor in the reserve", {}, "10.0.0.9", 984, 1000, 0, verdict_t::descriptors_reserved},
      // A low limit keeps three quarters for peers.
      {"reserve at most a quarter: below", {}, "10.0.0.9", 47, 64, 0, verdict_t::admit},
      {"reserve at most a quarter: in it", {}, "10.0.0.9", 48, 64, 0, verdict_t::descriptors_reserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted_gate_t gate(small_gate_limits);
    for (const auto& address : c.under_way) gate.add(make_address(address));
    EXPECT_EQ(gate.check(make_address(c.peer), c.descriptor, c.limit, c.draw), c.expected);
  }
}

// per source 4, early drop from 4 (at 50 %), full at 8: each of up to two
// sources is sure of 4, of three or four 2, of more 1.
constexpr startup_limits_t shared_gate_limits{4, 4, 50, 8, 16};

TEST(startup_gate, sources_below_their_share_escape_the_drop_and_take_the_place_of_the_source_that_holds_most) {
  struct case_t {
    const char* name;
    std::vector<std::string> under_way;
    std::string peer;
    unsigned draw;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"early drop at its rate: at its share, draw below", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
       "10.0.0.1", 49, verdict_t::dropped_early},
      {"early drop at its rate: at its share, draw above", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
       "10.0.0.1", 50, verdict_t::admit},
      {"early drop: past its share", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.1", 0,
       verdict_t::dropped_early},
      {"below its share whatever the draw", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.2", 0,
       verdict_t::admit},
      {"a new source below its share whatever the draw",
       {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.3"}, "10.0.0.9", 0,
       verdict_t::admit},
      {"full: a new source takes the place of the one that holds most",
       {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.2"},
       "10.0.0.9", 99, verdict_t::displace_most},
      {"full: one below its share beside one past it",
       {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.3"},
       "10.0.0.1", 99, verdict_t::displace_most},
      {"full: at its share", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.4",
                              "10.0.0.4"},
       "10.0.0.1", 99, verdict_t::full},
      {"full: past its share", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3",
                                "10.0.0.3"},
       "10.0.0.1", 99, verdict_t::full},
      {"full: its own bound before its share", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2",
                                                "10.0.0.2", "10.0.0.2", "10.0.0.2"},
       "10.0.0.1", 99, verdict_t::source_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted_gate_t gate(shared_gate_limits);
    for (const auto& address : c.under_way) gate.add(make_address(address));
    EXPECT_EQ(gate.check(make_address(c.peer), 10, 1000, c.draw), c.expected);
  }
}

// Out of descriptors the node holds no more handshakes than are under way:
// they are shared as in a full node of that many.
TEST(startup_gate, out_of_descriptors_the_handshakes_under_way_are_shared_as_in_a_full_node) {
  struct case_t {
    const char* name;
    std::vector<std::string> under_way;
    std::string peer;
    verdict_t expected;
  };
  const case_t cases[] = {
      {"a new source takes the place of the one that holds most", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       "10.0.0.9", verdict_t::displace_most},
      {"one below its share beside one past it", {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2"}, "10.0.0.1",
       verdict_t::displace_most},
      {"at its share", {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}, "10.0.0.2",
       verdict_t::descriptors_reserved},
      {"past its share", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.1",
       verdict_t::descriptors_reserved},
      {"more sources than handshakes under way", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.9",
       verdict_t::descriptors_reserved},
      {"nothing under way", {}, "10.0.0.9", verdict_t::descriptors_reserved},
      {"its own bound", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.1",
       verdict_t::descriptors_reserved},
  };
  // 16 of 1000 reserved: descriptor 984 is the first in the reserve. Each
  // handshake under way holds a descriptor of its source.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted_gate_t gate(shared_gate_limits);
    descriptors_t descriptors;
    std::vector<peer_descriptors_t::hold_t> holds;
    for (const auto& address : c.under_way) {
      gate.add(make_address(address));
      holds.push_back(descriptors.take(address));
    }
    const share::holdings_t held = descriptors.holdings(c.peer);
    EXPECT_EQ(gate.room(984, 1000, held), c.under_way.size());
    EXPECT_EQ(gate.room(983, 1000, held), shared_gate_limits.full);
    EXPECT_EQ(gate.check(make_address(c.peer), 984, 1000, 99, held), c.expected);
  }
}

TEST(startup_gate, the_source_that_holds_most_is_found_apart_from_the_asking_one) {
  counted_gate_t gate(shared_gate_limits);
  EXPECT_FALSE(gate.most_other_source(make_address("10.0.0.1")));
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "::ffff:10.0.0.2", "10.0.0.2"})
    gate.add(make_address(address));
  const auto for_another = gate.most_other_source(make_address("10.0.0.9"));
  ASSERT_TRUE(for_another);
  EXPECT_EQ(for_another->first, src("10.0.0.1"));
  EXPECT_EQ(for_another->second, 3u);
  const auto for_the_most = gate.most_other_source(make_address("10.0.0.1"));
  ASSERT_TRUE(for_the_most);
  EXPECT_EQ(for_the_most->first, src("10.0.0.2"));
  EXPECT_EQ(for_the_most->second, 2u);
  EXPECT_EQ(gate.sources(), 2u);
  EXPECT_EQ(gate.fair_share(make_address("10.0.0.1")), 4u);
  EXPECT_EQ(gate.fair_share(make_address("10.0.0.9")), 2u);
}

// What the caller does with the verdicts: an admitted connection starts its
// handshake, one that displaces ends the newest of the source that holds most
// first. Silent connections never end on their own here.
struct gate_run_t {
  counted_gate_t gate;
  std::size_t given_way = 0;

  verdict_t connect(const boost::asio::ip::address& address, unsigned draw) {
    const verdict_t verdict = gate.check(address, 10, 100000, draw);
    if (verdict == verdict_t::displace_most) {
      gate.remove(gate.most_other_source(address)->first);
      ++given_way;
    }
    if (verdict == verdict_t::admit || verdict == verdict_t::displace_most) gate.add(address);
    return verdict;
  }
};

std::string source_address(std::size_t n) {
  return "10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".1";
}

// Sources that keep every slot filled with silent connections, connecting
// again as soon as one is refused, leave another source its share: it starts
// that many handshakes at once, in the place of theirs, and no more.
TEST(startup_gate, sources_that_hold_every_slot_leave_another_source_its_share) {
  struct case_t {
    std::size_t hostile_sources;
    // The same for every connection: 0 is dropped whenever the drop
    // applies, 99 only in a full node.
    unsigned draw;
  };
  const case_t cases[] = {{32, 0}, {32, 99}, {33, 0}, {33, 99}, {64, 0}, {100, 50}, {100, 99}, {1023, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hostile_sources) + " sources, draw " + std::to_string(c.draw));
    gate_run_t run;
    // Each asks for all it may hold, round after round, until nothing more is
    // admitted.
    for (bool any = true; any;) {
      any = false;
      for (std::size_t s = 0; s < c.hostile_sources; ++s) {
        const auto address = make_address(source_address(s));
        if (run.gate.pending_from(address) >= max_handshakes_per_source) continue;
        const auto verdict = run.connect(address, c.draw);
        any = any || verdict == verdict_t::admit || verdict == verdict_t::displace_most;
      }
    }
    if (c.draw == 99) {
      EXPECT_EQ(run.gate.pending(), max_handshakes);
    }
    const std::size_t given_way_before = run.given_way;
    const auto honest = make_address("192.0.2.1");
    const std::size_t share = run.gate.fair_share(honest);
    EXPECT_GE(share, 1u);
    for (std::size_t n = 0; n < share; ++n) {
      const auto verdict = run.connect(honest, 0);
      EXPECT_TRUE(verdict == verdict_t::admit || verdict == verdict_t::displace_most) << n;
    }
    EXPECT_EQ(run.gate.pending_from(honest), share);
    EXPECT_NE(run.connect(honest, 0), verdict_t::admit);
    EXPECT_NE(run.connect(honest, 0), verdict_t::displace_most);
    // The sources that gave way ask again: each stays at least at the share
    // and takes nothing back.
    const std::size_t given_way = run.given_way;
    for (std::size_t s = 0; s < c.hostile_sources; ++s) {
      const auto address = make_address(source_address(s));
      EXPECT_GE(run.gate.pending_from(address), run.gate.fair_share(address)) << s;
      if (run.gate.pending_from(address) < max_handshakes_per_source) run.connect(address, c.draw);
    }
    EXPECT_EQ(run.given_way, given_way);
    EXPECT_EQ(run.gate.pending_from(honest), share);
    EXPECT_LE(run.gate.pending(), max_handshakes);
    EXPECT_LE(given_way - given_way_before, share);
  }
}

TEST(startup_gate, default_handshake_share) {
  const share::rule_t share(handshake_share);
  EXPECT_EQ(share.even_share(0), max_handshakes_per_source);
  EXPECT_EQ(share.even_share(31), 32u);
  EXPECT_EQ(share.even_share(32), 31u);  // 1024 / 33
  EXPECT_EQ(share.even_share(33), 30u);
  EXPECT_EQ(share.even_share(1023), 1u);
  EXPECT_EQ(share.even_share(1024), 0u);
}

TEST(startup_gate, ended_handshakes_free_their_source_and_the_total) {
  counted_gate_t gate(small_gate_limits);
  const auto a = make_address("10.0.0.1");
  gate.add(a);
  gate.add(make_address("::ffff:10.0.0.1"));
  EXPECT_EQ(gate.pending_from(a), 2u);
  EXPECT_EQ(gate.check(a, 10, 1000, 99), verdict_t::source_full);
  gate.remove(a);
  EXPECT_EQ(gate.pending(), 1u);
  EXPECT_EQ(gate.check(a, 10, 1000, 99), verdict_t::admit);
  gate.remove(a);
  gate.remove(a);  // one too many changes nothing
  EXPECT_EQ(gate.pending(), 0u);
  EXPECT_EQ(gate.pending_from(a), 0u);
}

// One source that connects as fast as it can from every address of its /64
// fills its own handshakes only: another source starts its handshake at once,
// whatever the draw.
TEST(startup_gate, a_flooding_source_leaves_others_their_handshakes) {
  counted_gate_t gate;
  for (std::size_t n = 1; n <= 10 * max_handshakes_per_source; ++n) {
    const auto address = make_address("2001:db8::" + std::to_string(n));
    if (gate.check(address, 10, 20000, 0) == verdict_t::admit) gate.add(address);
  }
  EXPECT_EQ(gate.pending(), max_handshakes_per_source);
  EXPECT_EQ(gate.check(make_address("2001:db8::ffff"), 10, 20000, 99), verdict_t::source_full);
  EXPECT_EQ(gate.check(make_address("192.0.2.1"), 10, 20000, 0), verdict_t::admit);
  EXPECT_EQ(gate.check(make_address("2001:db8:0:1::1"), 10, 20000, 0), verdict_t::admit);
}

TEST(startup_gate, default_drop_percent_follows_max_startups) {
  const counted_gate_t gate;
  EXPECT_EQ(gate.drop_percent(handshake_drop_begin - 1), 0u);
  EXPECT_EQ(gate.drop_percent(handshake_drop_begin), handshake_drop_rate_percent);
  EXPECT_EQ(gate.drop_percent((handshake_drop_begin + max_handshakes) / 2), 65u);
  EXPECT_EQ(gate.drop_percent(max_handshakes), 100u);
  EXPECT_EQ(gate.descriptor_ceiling(20000), 20000u - peer_descriptor_reserve);
  EXPECT_EQ(gate.descriptor_ceiling(1024), 768u);
}

}  // namespace
}  // namespace vx::link

namespace vx::link {
namespace {

// The peers' descriptors under the common limit of 1024: 640 for peers, each
// of up to ten sources sure of 64, 160 kept for sources below their share.
constexpr std::size_t low_limit = 1024;
static_assert(peer_descriptor_share(low_limit).node == 640 && peer_descriptor_share(low_limit).reserve == 160);

TEST(startup_gate, the_peers_descriptors_are_shared_by_source_whatever_the_limit) {
  struct case_t {
    const char* name;
    int descriptor;
    share::holdings_t held;  // of the source, in all, most of another, other sources
    verdict_t expected;
  };
  const case_t cases[] = {
      {"room left, a new source", 300, {0, 280, 272, 1}, verdict_t::admit},
      {"room left, a source past its share below the shared room", 300, {200, 280, 80, 1}, verdict_t::admit},
      {"a source past its share at the shared room", 400, {272, 368, 96, 1}, verdict_t::descriptor_share},
      {"a source past its share finds the room above the reserve taken", 600, {100, 500, 272, 4},
       verdict_t::descriptor_share},
      {"in the reserve, a source below its share", 600, {63, 600, 272, 4}, verdict_t::admit},
      // The fault: finished links of five sources hold every descriptor
      // peers may have, and a new source linked nothing.
      {"the part full of five sources' links, a new source", 700, {0, 640, 272, 5}, verdict_t::displace_link},
      {"descriptors past the ceiling all taken by links, a new source", 768, {0, 751, 392, 5},
       verdict_t::displace_link},
      {"the part full, a source below its share", 700, {10, 640, 272, 5}, verdict_t::displace_link},
      {"the part full, a source at its share", 700, {64, 640, 272, 5}, verdict_t::descriptors_reserved},
      {"the part full, a source past its share", 700, {300, 640, 200, 1}, verdict_t::descriptors_reserved},
      {"the part full of a source for every descriptor", 700, {0, 640, 1, 640}, verdict_t::descriptors_reserved},
      // Others beyond their part (local clients, the daemon's own files)
      // took what is below the ceiling: the peers share what they hold.
      {"descriptor in the reserve, peers hold little, a new source", 768, {0, 100, 100, 1},
       verdict_t::displace_link},
      {"descriptor in the reserve, peers hold little, at its share", 768, {50, 100, 50, 1},
       verdict_t::descriptors_reserved},
      {"descriptor in the reserve, peers hold nothing", 768, {0, 0, 0, 0}, verdict_t::descriptors_reserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const counted_gate_t gate;
    EXPECT_EQ(gate.check(make_address("192.0.2.1"), c.descriptor, low_limit, 99, c.held), c.expected);
  }
}

// A handshake under way of a source past its share is ended before any link:
// the gate's own sharing of handshakes comes first.
TEST(startup_gate, out_of_descriptors_a_handshake_of_the_source_that_holds_most_gives_way_first) {
  counted_gate_t gate(shared_gate_limits);
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.1"}) gate.add(make_address(address));
  // The part of 1000 under a reserve of 16 is 984 - 125 = 859.
  const share::holdings_t full{.party = 0, .node = 859, .most_of_another = 500, .other_parties = 2};
  EXPECT_EQ(gate.room(10, 1000, full), 3u);
  EXPECT_EQ(gate.check(make_address("10.0.0.9"), 10, 1000, 99, full), verdict_t::displace_most);
  const share::holdings_t of_the_most{.party = 500, .node = 859, .most_of_another = 300, .other_parties = 1};
  EXPECT_EQ(gate.check(make_address("10.0.0.1"), 10, 1000, 99, of_the_most), verdict_t::descriptors_reserved);
}

// A source past its share of the descriptors takes the place of no
// handshake, however few handshakes it has under way: it would gain on the
// others, and the source that gave way would take the place back.
TEST(startup_gate, a_source_past_its_descriptor_share_takes_no_handshakes_place) {
  struct case_t {
    const char* name;
    std::vector<std::string> under_way;
    share::holdings_t held;  // of 10.0.0.1's source, in all, most of another, other sources
    verdict_t expected;
  };
  // The part of 1000 under a reserve of 16 is 859, a quarter of it kept.
  const std::vector<std::string> other_sources_hold_all = {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.2",
                                                           "10.0.0.3", "10.0.0.3", "10.0.0.3", "10.0.0.3"};
  const case_t cases[] = {
      {"out of descriptors, holding nearly all of them", {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3"},
       {800, 859, 50, 2}, verdict_t::descriptors_reserved},
      {"out of descriptors, at its share", {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3"}, {64, 859, 500, 2},
       verdict_t::descriptors_reserved},
      {"out of descriptors, below its share", {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3"}, {10, 859, 500, 2},
       verdict_t::displace_most},
      {"handshakes full, past its share of the descriptors", other_sources_hold_all, {300, 700, 300, 2},
       verdict_t::descriptor_share},
      {"handshakes full, within its share of the descriptors", other_sources_hold_all, {10, 700, 300, 2},
       verdict_t::displace_most},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted_gate_t gate(shared_gate_limits);
    for (const auto& address : c.under_way) gate.add(make_address(address));
    EXPECT_EQ(gate.check(make_address("10.0.0.1"), 10, 1000, 99, c.held), c.expected);
  }
}

// Two sources out of descriptors, one holding nearly all of them as links:
// the one past its share never ends the other's handshakes, so no place goes
// back and forth, and the other keeps to its own bound on handshakes.
TEST(startup_gate, out_of_descriptors_handshakes_do_not_flap_between_two_sources) {
  counted_gate_t gate(shared_gate_limits);
  descriptors_t descriptors;
  std::map<std::string, std::vector<peer_descriptors_t::hold_t>> links;
  std::map<std::string, std::vector<peer_descriptors_t::hold_t>> handshakes;
  // The part of 1000 is 859.
  for (int n = 0; n < 855; ++n) links["10.0.0.1"].push_back(descriptors.take("10.0.0.1"));
  std::size_t handshakes_given_way = 0;
  auto connect = [&](const std::string& source) {
    const verdict_t verdict = gate.check(make_address(source), 10, 1000, 99, descriptors.holdings(source));
    if (verdict == verdict_t::displace_most) {
      const std::string most = gate.most_other_source(make_address(source))->first.name();
      gate.remove(make_address(most));
      handshakes[most].pop_back();
      ++handshakes_given_way;
    } else if (verdict == verdict_t::displace_link) {
      const std::string most = descriptors.most_other(source).first;
      if (!handshakes[most].empty()) {
        gate.remove(make_address(most));
        handshakes[most].pop_back();
        ++handshakes_given_way;
      } else {
        links[most].pop_back();
      }
    }
    if (verdict == verdict_t::admit || verdict == verdict_t::displace_most || verdict == verdict_t::displace_link) {
      gate.add(make_address(source));
      handshakes[source].push_back(descriptors.take(source));
    }
  };
  for (int round = 0; round < 20; ++round) {
    connect("10.0.0.2");
    connect("10.0.0.1");
  }
  EXPECT_EQ(handshakes_given_way, 0u);
  EXPECT_EQ(gate.pending_from(make_address("10.0.0.2")), shared_gate_limits.per_source);
  EXPECT_EQ(gate.pending_from(make_address("10.0.0.1")), 0u);
  EXPECT_LE(descriptors.all(), 859u);
}

// A connection ends nobody's handshake or link when its source would be
// refused the link it is for: it is refused at once instead.
TEST(startup_gate, a_connection_whose_link_would_be_refused_displaces_nothing) {
  using links_t = share::verdict_t;
  struct case_t {
    verdict_t verdict;
    links_t links;
    verdict_t expected;
  };
  const case_t cases[] = {
      {verdict_t::displace_link, links_t::over_share, verdict_t::link_share},
      {verdict_t::displace_link, links_t::node_full, verdict_t::link_share},
      {verdict_t::displace_most, links_t::over_share, verdict_t::link_share},
      {verdict_t::displace_most, links_t::node_full, verdict_t::link_share},
      {verdict_t::displace_link, links_t::admit, verdict_t::displace_link},
      {verdict_t::displace_link, links_t::take_place, verdict_t::displace_link},
      {verdict_t::displace_most, links_t::admit, verdict_t::displace_most},
      // Without a displacement the link gate decides after the handshake.
      {verdict_t::admit, links_t::over_share, verdict_t::admit},
      {verdict_t::descriptors_reserved, links_t::node_full, verdict_t::descriptors_reserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(startup_gate_t::describe(c.verdict));
    EXPECT_EQ(startup_gate_t::unless_link_refused(c.verdict, c.links), c.expected);
  }
  // Below its share of the descriptors but at its share of the links: the
  // links' table full of another source's links and its own 16.
  const counted_gate_t gate;
  const auto at_accept =
      gate.check(make_address("192.0.2.1"), 700, low_limit, 99, {.party = 20, .node = 640, .most_of_another = 600, .other_parties = 1});
  ASSERT_EQ(at_accept, verdict_t::displace_link);
  const auto links =
      share::rule_t(accepted_link_share).check({.party = 16, .node = 1024, .most_of_another = 1008, .other_parties = 1});
  EXPECT_EQ(startup_gate_t::unless_link_refused(at_accept, links), verdict_t::link_share);
}

// What the node does with the verdicts over the descriptors: a connection
// admitted holds one until its source lets it go (here never: each becomes
// a link), one that displaces ends the newest of the source that holds most
// first. Descriptors are numbered from those the daemon holds itself.
struct descriptor_run_t {
  static constexpr int own_descriptors = 40;

  counted_gate_t gate;
  descriptors_t descriptors;
  std::map<std::string, std::vector<peer_descriptors_t::hold_t>> links;
  std::size_t given_way = 0;

  verdict_t connect(const std::string& source) {
    const int descriptor = own_descriptors + static_cast<int>(descriptors.all());
    const verdict_t verdict =
        gate.check(make_address(source), descriptor, low_limit, 99, descriptors.holdings(source));
    if (verdict == verdict_t::displace_link) {
      auto& most = links[descriptors.most_other(source).first];
      most.pop_back();
      ++given_way;
    }
    if (verdict == verdict_t::admit || verdict == verdict_t::displace_link)
      links[source].push_back(descriptors.take(source));
    return verdict;
  }

  // Connects until refused; the links it holds then.
  std::size_t fill(const std::string& source) {
    for (;;) {
      const verdict_t verdict = connect(source);
      if (verdict != verdict_t::admit && verdict != verdict_t::displace_link) break;
    }
    return descriptors.of_source(source);
  }
};

std::string attacker(std::size_t n) { return source_address(1024 + n); }

// Sources that each link as much as they may, with a new key for every
// link, leave a source of its own its share under a limit of 1024: with
// five of them (the fault: 751 links, every handshake refused) it links
// with room to spare; with more than fill the part at their shares, in the
// place of a link of the source that holds most, which alone gives way.
TEST(startup_gate, sources_holding_every_descriptor_they_may_leave_another_its_share) {
  const share::rule_t share(peer_descriptor_share(low_limit));
  for (const std::size_t sources : {std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{40},
                                    std::size_t{639}}) {
    SCOPED_TRACE(std::to_string(sources) + " sources");
    descriptor_run_t run;
    // Round after round each asks for one more, until none is admitted.
    for (bool any = true; any;) {
      any = false;
      for (std::size_t s = 0; s < sources; ++s) {
        const verdict_t verdict = run.connect(attacker(s));
        any = any || verdict == verdict_t::admit || verdict == verdict_t::displace_link;
      }
    }
    EXPECT_LE(run.descriptors.all(), peer_descriptor_share(low_limit).node);
    if (sources == 1) {
      EXPECT_EQ(run.descriptors.all(), share.most_one_party_holds());
    }
    // The fault's five sources cannot fill the part past their shares.
    if (sources == 5) {
      EXPECT_LT(run.descriptors.all(), peer_descriptor_share(low_limit).node);
    }
    const std::string honest = "192.0.2.1";
    const std::size_t honest_share = share.even_share(sources);
    ASSERT_GE(honest_share, 1u);
    const std::size_t given_way_before = run.given_way;
    const std::size_t room_left = peer_descriptor_share(low_limit).node - run.descriptors.all();
    std::map<std::string, std::size_t> before;
    for (std::size_t s = 0; s < sources; ++s) before[attacker(s)] = run.descriptors.of_source(attacker(s));
    // All it is sure of, and more while the sources leave room.
    const std::size_t honest_holds = run.fill(honest);
    EXPECT_GE(honest_holds, honest_share);
    // Sources that fill the part at their shares give way to exactly that.
    if (sources >= 12) {
      EXPECT_EQ(honest_holds, honest_share);
      EXPECT_EQ(run.given_way - given_way_before, honest_share - std::min(honest_share, room_left));
    }
    // Only sources past the share gave way, and none below it.
    for (std::size_t s = 0; s < sources; ++s) {
      const std::size_t now = run.descriptors.of_source(attacker(s));
      if (now < before[attacker(s)]) {
        EXPECT_GE(now, share.even_share(sources)) << attacker(s);
      }
    }
    // Those that gave way ask again and take nothing back.
    const std::size_t given_way = run.given_way;
    for (std::size_t s = 0; s < sources; ++s) run.fill(attacker(s));
    EXPECT_EQ(run.given_way, given_way);
    EXPECT_EQ(run.descriptors.of_source(honest), honest_holds);
    EXPECT_LE(run.descriptors.all(), peer_descriptor_share(low_limit).node);
  }
}

}  // namespace
}  // namespace vx::link
