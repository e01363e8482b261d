/*
 * Checks the text form of TCP endpoints: IPv6 addresses get brackets, which keep their colons
 * apart from the port's, and an IPv4-mapped address is still written as IPv6.
 */
#include "io/endpoint_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace vx::io {
namespace {

using boost::asio::ip::make_address;

TEST(endpoint_text, address_colon_port_with_ipv6_in_brackets) {
  EXPECT_EQ(endpoint_text(boost::asio::ip::tcp::endpoint{make_address("10.1.2.3"), 65535}), "10.1.2.3:65535");
  EXPECT_EQ(endpoint_text(boost::asio::ip::tcp::endpoint{make_address("2001:db8::7"), 80}), "[2001:db8::7]:80");
  EXPECT_EQ(endpoint_text(boost::asio::ip::tcp::endpoint{make_address("::ffff:10.1.2.3"), 80}), "[::ffff:10.1.2.3]:80");
}

}  // namespace
}  // namespace vx::io
