#include "io/serialized_message.hpp"

#include <google/protobuf/message_lite.h>

namespace vx::io {

serialized_message_t serialize_message(const google::protobuf::MessageLite& message) {
  serialized_message_t result;
  result.size = static_cast<std::uint32_t>(message.ByteSizeLong());
  // Not zero-filled: every byte is written just below, with the sizes that
  // ByteSizeLong() has cached.
  result.data.reset(new std::uint8_t[result.size]);
  message.SerializeWithCachedSizesToArray(result.data.get());
  return result;
}

}  // namespace vx::io
