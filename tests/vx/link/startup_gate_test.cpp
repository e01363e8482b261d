#include "vx/link/startup_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::link {
namespace {

using verdict_t = startup_gate_t::verdict_t;
using boost::asio::ip::make_address;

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
      {"early drop at its rate: draw below", four_sources, "10.0.0.9", 10, 1000, 49, verdict_t::dropped_early},
      {"early drop at its rate: draw above", four_sources, "10.0.0.9", 10, 1000, 50, verdict_t::admit},
      {"early drop rising: 75 % at 6", six_sources, "10.0.0.9", 10, 1000, 74, verdict_t::dropped_early},
      {"early drop rising: 75 % at 6, draw above", six_sources, "10.0.0.9", 10, 1000, 75, verdict_t::admit},
      {"full", eight_sources, "10.0.0.9", 10, 1000, 99, verdict_t::full},
      {"descriptor just below the reserve", {}, "10.0.0.9", 983, 1000, 0, verdict_t::admit},
      {"descriptor in the reserve", {}, "10.0.0.9", 984, 1000, 0, verdict_t::descriptors_reserved},
      // A low limit keeps three quarters for peers.
      {"reserve at most a quarter: below", {}, "10.0.0.9", 47, 64, 0, verdict_t::admit},
      {"reserve at most a quarter: in it", {}, "10.0.0.9", 48, 64, 0, verdict_t::descriptors_reserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startup_gate_t gate(small_gate_limits);
    for (const auto& address : c.under_way) gate.add(make_address(address));
    EXPECT_EQ(gate.check(make_address(c.peer), c.descriptor, c.limit, c.draw), c.expected);
  }
}

TEST(startup_gate, ended_handshakes_free_their_source_and_the_total) {
  startup_gate_t gate(small_gate_limits);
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
  startup_gate_t gate;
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
  const startup_gate_t gate;
  EXPECT_EQ(gate.drop_percent(handshake_drop_begin - 1), 0u);
  EXPECT_EQ(gate.drop_percent(handshake_drop_begin), handshake_drop_rate_percent);
  EXPECT_EQ(gate.drop_percent((handshake_drop_begin + max_handshakes) / 2), 65u);
  EXPECT_EQ(gate.drop_percent(max_handshakes), 100u);
  EXPECT_EQ(gate.descriptor_ceiling(20000), 20000u - peer_descriptor_reserve);
  EXPECT_EQ(gate.descriptor_ceiling(1024), 768u);
}

}  // namespace
}  // namespace vx::link
