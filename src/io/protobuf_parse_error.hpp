#pragma once

#include <stdexcept>

namespace google::protobuf {
class Descriptor;
class MessageLite;
}

namespace vx::io {

// A received message that does not parse as the type its codec expects.
class protobuf_parse_error_t : public std::runtime_error {
public:
  // The text names the full type of `message`, package included.
  explicit protobuf_parse_error_t(const google::protobuf::MessageLite& message);
  // The same for a message of this type.
  explicit protobuf_parse_error_t(const google::protobuf::Descriptor& type);
  ~protobuf_parse_error_t() override;
};

}  // namespace vx::io
