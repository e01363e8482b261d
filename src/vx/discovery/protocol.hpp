#pragma once

// The two datagrams of discovery: the request is four zero bytes; the
// response is one serialised vx.discovery.Response.

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vx::discovery {

class Response;

inline constexpr std::size_t request_size = 4;
inline constexpr std::array<unsigned char, request_size> request_bytes{};

// Exactly four bytes, all zero; nothing else is a request.
bool is_request(const void* data, std::size_t size) noexcept;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other
// address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// The answer for a node listening at `listen`: its address unless the node
// listens on every address, and its port.
Response make_response(const boost::asio::ip::tcp::endpoint& listen);

// The endpoint a response names. A response without an address names the
// datagram's `source` address. Throws std::runtime_error (or a subclass) for
// data that does not parse, a port outside 1..65535 and an address text that
// is no address.
boost::asio::ip::tcp::endpoint decode_response(const void* data, std::size_t size,
                                               const boost::asio::ip::address& source);

}  // namespace vx::discovery
