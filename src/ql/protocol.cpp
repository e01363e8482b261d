#include "ql/protocol.hpp"

#include "io/protobuf_parse_error.hpp"
#include "remote_engine/region_list_frame.hpp"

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
  // engine_message (7) . callback (6) . region_fault (100) . missed_region
  // (1): a fault's cost follows its bytes, whatever the count of regions.
  static const remote_engine::region_list_frame_t frame(*::ql::ServerMessage::descriptor(), {7, 6, 100, 1});
  ::ql::ServerMessage message;
  frame.parse(message, data, size);
  return message;
}

::ql::ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  return parse<::ql::ClientMessage>(data, size);
}

}  // namespace vx::ql
