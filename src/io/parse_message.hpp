#pragma once

#include <cstddef>

namespace google::protobuf {
class MessageLite;
}

namespace vx::io {

// Received bytes into `message`, required fields of every nested message
// included, as ParseFromArray judges them, but without the list of every
// missing field that ParseFromArray builds and logs when one is missing: a
// frame of a million entries without a required field would cost that list
// far more than the frame. False where the bytes do not parse or a required
// field is missing; `message` is then in some partial state.
bool parse_message(google::protobuf::MessageLite& message, const void* data, std::size_t size);

// The same; throws protobuf_parse_error_t ("<type>: invalid message format")
// where it fails.
void parse_message_or_throw(google::protobuf::MessageLite& message, const void* data, std::size_t size);

}  // namespace vx::io
