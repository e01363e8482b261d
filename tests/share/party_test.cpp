#include "share/party.hpp"

#include <string>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace vx::share {
namespace {

using boost::asio::ip::make_address;

TEST(party, an_ipv4_address_or_an_ipv6_64_is_a_source) {
  const struct {
    const char* from;
    const char* text;
  } cases[] = {
      {"192.0.2.7", "source 192.0.2.7"},
      {"127.0.0.2", "source 127.0.0.2"},
      {"::ffff:192.0.2.7", "source 192.0.2.7"},
      {"2001:db8:1:2::1", "source 2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "source 2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "source 2001:db8:1:3::/64"},
      {"::1", "source ::/64"},
      // A link-local /64 is a source on each interface apart.
      {"fe80::1%1", "source fe80::/64%1"},
      {"fe80::1:2:3:4%7", "source fe80::/64%7"},
      {"fe80::1", "source fe80::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const party_t party = party_t::source(make_address(c.from));
    EXPECT_EQ(party.text(), c.text);
    EXPECT_EQ(std::string(party.kind_word()) + " " + party.name(), c.text);
    EXPECT_TRUE(party.is_source());
  }
}

TEST(party, addresses_of_one_source_are_one_party) {
  const auto source = [](const char* address) { return party_t::source(make_address(address)); };
  EXPECT_EQ(source("2001:db8::1"), source("2001:db8::abcd:1"));
  EXPECT_EQ(source("fe80::1%1"), source("fe80::2%1"));
  // Peers on one link cannot take what peers on another one share: the
  // interface a connection came in on is the kernel's word, not the peer's.
  EXPECT_NE(source("fe80::1%1"), source("fe80::1%2"));
  EXPECT_EQ(source("::ffff:10.0.0.1"), source("10.0.0.1"));
  EXPECT_EQ(source("::ffff:10.0.0.1").address(), make_address("10.0.0.1"));
  EXPECT_NE(source("10.0.0.1"), source("10.0.0.2"));
  EXPECT_NE(source("2001:db8:0:1::1"), source("2001:db8:0:2::1"));
  // An IPv4 source is never the IPv6 network its mapped form lies in.
  EXPECT_NE(source("10.0.0.1"), source("::ffff:0:0"));
}

TEST(party, links_and_uids_are_parties_of_their_own_kinds) {
  const struct {
    party_t party;
    const char* text;
  } cases[] = {
      {party_t::link(7), "link 7"},
      {party_t::uid(0), "uid 0"},
      {party_t::uid(1000), "uid 1000"},
      {party_t::uid(4294967295u), "uid 4294967295"},
      {party_t::uid(std::nullopt), "uid unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.party.text(), c.text);
  // No party of one kind is one of another, whatever its number.
  const std::unordered_set<party_t> all{party_t::link(0), party_t::uid(0), party_t::source(make_address("0.0.0.0")),
                                        party_t::source(make_address("::")), party_t::uid(std::nullopt)};
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(party_t::link(3), party_t::link(3));
  EXPECT_EQ(party_t::link(3).hash(), party_t::link(3).hash());
  EXPECT_NE(party_t::uid(std::nullopt), party_t::uid(0));
}

}  // namespace
}  // namespace vx::share
