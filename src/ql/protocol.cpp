#include "ql/protocol.hpp"

#include "io/protobuf_parse_error.hpp"
#include "remote_engine/frame_census.hpp"
#include "remote_engine/region_list_parser.hpp"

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
  static const remote_engine::region_list_parser_t faults(*::ql::ServerMessage::descriptor(), {7, 6, 100, 1});
  // Everything else is counted first: many empty entries or unknown fields
  // cost protobuf far more than their bytes.
  static const remote_engine::frame_census_t census(*::ql::ServerMessage::descriptor(),
                                                    remote_engine::max_frame_objects,
                                                    {zt::RegionFault::descriptor()->FindFieldByNumber(1)});
  census.check(data, size);
  ::ql::ServerMessage message;
  if (!faults.parse(message, data, size)) throw io::protobuf_parse_error_t(message);
  return message;
}

::ql::ClientMessage parse_client_message(const void* data, std::uint32_t size) {
  return parse<::ql::ClientMessage>(data, size);
}

}  // namespace vx::ql
