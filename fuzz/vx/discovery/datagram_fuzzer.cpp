// Any datagram on the discovery port, as the requester and the responder read
// it: decoding either names an endpoint a node can connect to or fails with a
// runtime error; a named endpoint encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discovery.pb.h"
#include "vx/discovery/protocol.hpp"

namespace {

using boost::asio::ip::tcp;

// Where a datagram came from: the first input byte picks one.
boost::asio::ip::address source(std::uint8_t pick) {
  switch (pick % 4) {
    case 0: return boost::asio::ip::make_address("192.0.2.7");
    case 1: return boost::asio::ip::make_address("::ffff:192.0.2.7");
    case 2: return boost::asio::ip::make_address("2001:db8::7");
    default: return boost::asio::ip::make_address("fe80::7");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const boost::asio::ip::address from = source(data[0]);
  const std::uint8_t* datagram = data + 1;
  // The requester reads at most 128 bytes of a datagram, the responder 8.
  const std::size_t length = size - 1 > 128 ? 128 : size - 1;

  if (vx::discovery::is_request(datagram, length < 8 ? length : 8) != (length == 4 && !datagram[0] && !datagram[1] &&
                                                                         !datagram[2] && !datagram[3]))
    std::abort();

  tcp::endpoint found;
  try {
    found = vx::discovery::decode_response(datagram, length, from);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (found.port() == 0) std::abort();
  const auto address = found.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) std::abort();

  // What a responder listening there would send names the same endpoint,
  // unless it listens everywhere, when the source stands in.
  const std::string again = vx::discovery::make_response(found).SerializeAsString();
  const tcp::endpoint back = vx::discovery::decode_response(again.data(), again.size(), from);
  const tcp::endpoint expected(address.is_unspecified() ? vx::discovery::unmapped(from) : address, found.port());
  if (back != expected) std::abort();
  return 0;
}
