#include "io/parse_message.hpp"

#include <climits>

#include <google/protobuf/message_lite.h>

#include "io/protobuf_parse_error.hpp"

namespace vx::io {

bool parse_message(google::protobuf::MessageLite& message, const void* data, std::size_t size) {
  // The partial parse leaves the required fields to IsInitialized(), which
  // answers yes or no without naming them.
  return size <= static_cast<std::size_t>(INT_MAX) && message.ParsePartialFromArray(data, static_cast<int>(size)) &&
         message.IsInitialized();
}

void parse_message_or_throw(google::protobuf::MessageLite& message, const void* data, std::size_t size) {
  if (!parse_message(message, data, size)) throw protobuf_parse_error_t(message);
}

}  // namespace vx::io
