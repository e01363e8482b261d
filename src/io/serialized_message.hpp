#pragma once

#include <cstdint>
#include <memory>

namespace google::protobuf {
class MessageLite;
}

namespace vx::io {

// One protobuf message in wire form, as ipc_link_t::send takes it.
struct serialized_message_t {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t size = 0;
};

serialized_message_t serialize_message(const google::protobuf::MessageLite& message);

}  // namespace vx::io
