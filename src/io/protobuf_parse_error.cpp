/*
 * Builds the parse error's text from the type name alone, so no received content reaches it.
 */
#include "io/protobuf_parse_error.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>

namespace vx::io {

protobuf_parse_error_t::protobuf_parse_error_t(const google::protobuf::MessageLite& message)
    : std::runtime_error(message.GetTypeName() + ": invalid message format") {}

// For a caller that has the type's descriptor but no message object.
protobuf_parse_error_t::protobuf_parse_error_t(const google::protobuf::Descriptor& type)
    : std::runtime_error(type.full_name() + ": invalid message format") {}

protobuf_parse_error_t::~protobuf_parse_error_t() = default;

}  // namespace vx::io
