#include "vx/link/link_source.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace vx::link {
namespace {

using boost::asio::ip::make_address;

TEST(link_source, an_ipv4_address_or_an_ipv6_64_is_a_source) {
  const struct {
    const char* from;
    const char* source;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      // A link-local /64 is a source on each interface apart.
      {"fe80::1%1", "fe80::/64%1"},
      {"fe80::1:2:3:4%7", "fe80::/64%7"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(source_text(make_address(c.from)), c.source);
  }
}

TEST(link_source, addresses_of_one_source_have_one_source_address) {
  EXPECT_EQ(link_source(make_address("2001:db8::1")), link_source(make_address("2001:db8::abcd:1")));
  EXPECT_EQ(link_source(make_address("fe80::1%1")), link_source(make_address("fe80::2%1")));
  // Peers on one link cannot take what peers on another one share: the
  // interface a connection came in on is the kernel's word, not the peer's.
  EXPECT_NE(link_source(make_address("fe80::1%1")), link_source(make_address("fe80::1%2")));
  EXPECT_EQ(link_source(make_address("::ffff:10.0.0.1")), make_address("10.0.0.1"));
  EXPECT_NE(link_source(make_address("10.0.0.1")), link_source(make_address("10.0.0.2")));
  EXPECT_NE(link_source(make_address("2001:db8:0:1::1")), link_source(make_address("2001:db8:0:2::1")));
}

}  // namespace
}  // namespace vx::link
