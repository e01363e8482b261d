#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace vx::link {

// The source a peer connects from, which the handshakes and links of all its
// nodes share here: an IPv4 address, or an IPv6 /64, the smallest network a
// site is given and one host can fill with addresses of its own; a
// link-local /64 on each interface apart. An IPv4 peer of an IPv6 listener is
// its IPv4 address.
boost::asio::ip::address link_source(const boost::asio::ip::address& from);

// A source as its links are counted by and logged: "192.0.2.7",
// "2001:db8:1:2::/64", or "fe80::/64%2" for a link-local one on interface 2.
std::string source_text(const boost::asio::ip::address& from);

// The IPv4 address of an IPv4 peer of an IPv6 listener; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

}  // namespace vx::link
