#include "ql/protocol.hpp"

#include "io/frame_census.hpp"
#include "io/message_size.hpp"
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
  // A local client's frame may be as long as any stream takes: a frame of
  // millions of empty entries or unknown fields would cost protobuf seconds
  // and gigabytes, a missing required field the whole parse. One walk refuses
  // both before anything is built.
  static const io::frame_census_t census(*::ql::ClientMessage::descriptor(), io::max_frame_objects);
  census.check(data, size);
  ::ql::ClientMessage message;
  io::parse_message_or_throw(message, data, size);
  return message;
}

}  // namespace vx::ql
