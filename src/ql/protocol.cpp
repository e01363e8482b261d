#include "ql/protocol.hpp"

#include "io/parse_message.hpp"
#include "remote_engine/region_list_frame.hpp"

namespace vx::ql {

::ql::ServerMessage parse_server_message(const void* data, std::uint32_t size) {
  // engine_message (7) . callback (6) . region_fault (100) . missed_region
  // (1): a fault's cost follows its bytes, whatever the count of regions.
  static const remote_engine::region_list_frame_t frame(*::ql::ServerMessage::descriptor(), {7, 6, 100, 1});
  ::ql::ServerMessage message;
  frame.parse(message, data, size);
  return message;
}

::ql::ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  ::ql::ClientMessage message;
  io::parse_message_or_throw(message, data, size);
  return message;
}

}  // namespace vx::ql
