/*
 * Pins how the gate judges a new link from the numbers of links already held, under which name a
 * peer is counted, and how each refusal is worded. The gate keeps no counts of its own: check
 * receives them in a held_links_t, so one constant gate can serve all the rows.
 */
#include "vx/link/link_gate.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace vx::link {
namespace {

using link_verdict_t = link_gate_t::verdict_t;

TEST(link_gate, verdicts_for_the_links_peers_hold) {
  struct case_t {
    const char* name;
    // With 8 of 10 links held only the reserve of 2 is left, and a source that already has its
    // guaranteed 4 gets source_share. With 9 held, a source that has 3 is still admitted.
    held_links_t held;
    // Chooses the bound for the last count. A count of 2 is admitted for a proved key, whose bound
    // is 3, but is address_full for a peer without one, whose bound is 2.
    bool proved_key;
    // The key's or address's own bound is named first, even when all 10 links are held. With
    // everything full, a source below the even part displaces one above it: for 3 sources that
    // part is 10 / 3 = 3, so a source with 0 takes from one with 6.
    link_verdict_t expected;
  };
  // 3 per key, 2 per address of peers that prove no key; 10 in all, 4
  // guaranteed to a source, 2 kept for sources below that.
  const accepted_link_limits_t limits{.per_key = 3, .per_address = 2, .sources = source_link_share(10, 4, 2)};
  // Columns: of the source, in all, most of another source, other sources;
  // of the key.
  const case_t cases[] = {
      {"nothing stored", {{0, 0, 0, 0}, 0}, true, link_verdict_t::admit},
      {"a second link of one key", {{1, 5, 4, 1}, 1}, true, link_verdict_t::admit},
      {"the key's last one", {{2, 6, 4, 1}, 2}, true, link_verdict_t::admit},
      {"a new key beside a full one", {{3, 3, 0, 0}, 0}, true, link_verdict_t::admit},
      {"one past the key's bound", {{3, 4, 1, 1}, 3}, true, link_verdict_t::key_full},
      {"far past the key's bound", {{7, 9, 2, 1}, 7}, true, link_verdict_t::key_full},
      {"no key, an address's first", {{0, 4, 4, 1}, 0}, false, link_verdict_t::admit},
      {"no key, the address's last one", {{1, 4, 3, 1}, 1}, false, link_verdict_t::admit},
      {"no key, one past the address's bound", {{2, 4, 2, 1}, 2}, false, link_verdict_t::address_full},
      // A new key from a source past its guaranteed links, with the shared
      // room above the reserve taken by it.
      {"a new key, its source past its share", {{6, 6, 0, 0}, 0}, true, link_verdict_t::source_share},
      {"no key, its source past its share", {{5, 7, 2, 1}, 0}, false, link_verdict_t::source_share},
      {"a new key, its source at its share in the reserve", {{4, 8, 4, 1}, 0}, true, link_verdict_t::source_share},
      {"a new key, its source below its share in the reserve", {{3, 9, 6, 1}, 0}, true, link_verdict_t::admit},
      {"all full, a new source, another past its share", {{0, 10, 6, 2}, 0}, true, link_verdict_t::displace_most},
      {"all full, a key of a source past its share", {{6, 10, 4, 1}, 2}, true, link_verdict_t::full},
      {"no key, all full, a new source", {{0, 10, 6, 2}, 1}, false, link_verdict_t::displace_most},
      // Four sources and a new one share 10 links: 2 each.
      {"all full, a new source, another at its guaranteed links", {{0, 10, 4, 4}, 0}, true,
       link_verdict_t::displace_most},
      {"all full, a source at the even part", {{2, 10, 4, 4}, 0}, true, link_verdict_t::full},
      {"all full, a new source, a source for every link", {{0, 10, 1, 10}, 0}, true, link_verdict_t::full},
      {"both full: the key's bound is named", {{3, 10, 7, 1}, 3}, true, link_verdict_t::key_full},
      {"both full: the address's bound is named", {{2, 10, 8, 1}, 2}, false, link_verdict_t::address_full},
  };
  const link_gate_t gate(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.check(c.held, c.proved_key), c.expected);
  }
}

TEST(link_gate, a_peer_is_counted_by_its_key_or_else_by_its_address) {
  using boost::asio::ip::make_address;
  const struct {
    const char* name;
    // Empty when the peer proved no key; its address then names it.
    std::string key;
    const char* from;
    std::string party;
  } cases[] = {
      {"a proved key", "SHA256:abc", "192.0.2.7", "SHA256:abc"},
      {"no key, IPv4", "", "192.0.2.7", "address 192.0.2.7"},
      {"no key, IPv4 through an IPv6 listener", "", "::ffff:192.0.2.7", "address 192.0.2.7"},
      {"no key, IPv6", "", "2001:db8::1", "address 2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An IPv4 address that arrives mapped into IPv6 is counted as the plain IPv4 one. Otherwise a
    // host could hold two separate counts, one for each kind of listener.
    const std::string party = peer_key_of(c.key, make_address(c.from));
    EXPECT_EQ(party, c.party);
    EXPECT_EQ(is_address_key(party), c.key.empty());
  }
}

TEST(link_gate, every_refusal_has_its_own_reason) {
  // The std::string makes the comparison one of characters, not of pointers.
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::key_full)), "its key holds as many links as it may");
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::address_full)),
            "it proved no key, and its address holds as many such links as it may");
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::source_share)),
            "its source holds its share of the links left");
  EXPECT_EQ(std::string(link_gate_t::describe(link_verdict_t::full)), "peers hold as many links as they may");
}

}  // namespace
}  // namespace vx::link
