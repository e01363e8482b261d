/*
 * Builds and parses raw OrsaD protocol frames and creates the connected sockets that link the two
 * sides. A frame is a four-byte length, lowest byte first, followed by the body.
 */
#include "orsad_peer/orsad_wire.hpp"

#include <boost/asio/local/connect_pair.hpp>

#include "io/protobuf_parse_error.hpp"
#include "io/length_prefixed_message_stream.hpp"

namespace vx::testbed {

namespace {

template <typename Message>
Message parse(std::string_view body)
{
  Message message;
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size())))
    throw vx::io::protobuf_parse_error_t(message);
  return message;
}

}  // namespace

std::string frame(std::string_view body)
{
  // The length counts the body alone, without its own four bytes: a 300-byte body starts with 2c
  // 01 00 00.
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(body);
  return out;
}

std::string frame(const google::protobuf::MessageLite& message)
{
  return frame(message.SerializePartialAsString());
}

zt::VexaD2OrsadMessage parse_from_daemon(std::string_view body)
{
  return parse<zt::VexaD2OrsadMessage>(body);
}

zt::Orsad2VexaDMessage parse_to_daemon(std::string_view body)
{
  return parse<zt::Orsad2VexaDMessage>(body);
}

socket_pair_t make_socket_pair(boost::asio::io_context& io)
{
  boost::asio::local::stream_protocol::socket orsad(io);
  boost::asio::local::stream_protocol::socket daemon(io);
  boost::asio::local::connect_pair(orsad, daemon);
  // Only OrsaD's end is wrapped in message framing; the daemon's stays a plain socket, so the
  // caller can hand over its descriptor.
  return socket_pair_t{vx::io::make_length_prefixed_stream(std::move(orsad)), std::move(daemon)};
}

}  // namespace vx::testbed
