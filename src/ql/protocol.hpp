#pragma once

#include <cstdint>

#include "ql_client_ipc.pb.h"

namespace vx::ql {

// One received frame parsed whole, required fields of nested messages
// included; raises vx::io::protobuf_parse_error_t ("ql.ServerMessage: invalid
// message format") when it does not parse, and std::runtime_error ("<type>:
// more than the 1048576 objects one message may build") past
// io::max_frame_objects, before protobuf builds it. The tag is not checked
// here.
::ql::ServerMessage parse_server_message(const void* data, std::uint32_t size);
::ql::ClientMessage parse_client_message(const void* data, std::uint32_t size);

}  // namespace vx::ql
