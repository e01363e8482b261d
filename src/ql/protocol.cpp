#include "ql/protocol.hpp"

#include "io/protobuf_parse_error.hpp"

namespace vx::ql {
namespace {

template <class Message>
Message parse(const void* data, std::uint32_t size) {
  Message message;
  // Frames are limited far below INT_MAX by the stream.
  if (!message.ParseFromArray(data, static_cast<int>(size))) throw io::protobuf_parse_error_t(message);
  return message;
}

}  // namespace

::ql::ServerMessage parse_server_message(const void* data, std::uint32_t size) {
  return parse<::ql::ServerMessage>(data, size);
}

::ql::ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  return parse<::ql::ClientMessage>(data, size);
}

}  // namespace vx::ql
