/*
 * Builds and checks the datagrams that requester and responder exchange. An address left out of a
 * response stands for the sender's own, so make_response and decode_response have to agree on that
 * meaning.
 */
#include "vx/discovery/protocol.hpp"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "discovery.pb.h"
#include "io/parse_message.hpp"

namespace vx::discovery {

bool is_request(const void* data, std::size_t size) noexcept {
  if (size != request_size) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

Response make_response(const boost::asio::ip::tcp::endpoint& listen) {
  Response response;
  const boost::asio::ip::address address = unmapped(listen.address());
  // A wildcard address would be no use to the receiver, which takes the datagram's source address
  // instead.
  if (!address.is_unspecified()) response.set_address(address.to_string());
  response.set_port(listen.port());
  return response;
}

boost::asio::ip::tcp::endpoint decode_response(const void* data, std::size_t size,
                                               const boost::asio::ip::address& source) {
  Response response;
  vx::io::parse_message_or_throw(response, data, size);
  // Checked before the cast to 16 bits below, which would turn 65536 into 0 and 65537 into 1.
  if (response.port() < 1 || response.port() > 65535)
    throw std::runtime_error(response.GetTypeName() + ": bad port value");

  boost::asio::ip::address address = source;
  if (!response.address().empty()) {
    boost::system::error_code error;
    address = boost::asio::ip::make_address(response.address(), error);
    if (error) throw boost::system::system_error(error);
  }
  return {unmapped(address), static_cast<unsigned short>(response.port())};
}

}  // namespace vx::discovery
