/*
 * Refuses a frame of too many objects before protobuf builds them, then parses it, with one path
 * steering both steps.
 */
#include "remote_engine/region_list_frame.hpp"

#include "io/protobuf_parse_error.hpp"

namespace vx::remote_engine {
namespace {

// The list's field; the parser has checked the path already.
const google::protobuf::FieldDescriptor* region_list_field(const google::protobuf::Descriptor& type,
                                                           const std::vector<int>& path) {
  const google::protobuf::Descriptor* message = &type;
  const google::protobuf::FieldDescriptor* field = nullptr;
  for (const int number : path) {
    field = message->FindFieldByNumber(number);
    message = field->message_type();
  }
  return field;
}

}  // namespace

// parser_ is declared before census_, so its constructor throws on a bad or empty path before
// region_list_field dereferences the fields. The path is copied because both need it.
region_list_frame_t::region_list_frame_t(const google::protobuf::Descriptor& type, std::vector<int> path)
    : parser_(type, path), census_(type, max_frame_objects, {region_list_field(type, path)}) {}

void region_list_frame_t::parse(google::protobuf::Message& message, const void* data, std::size_t size) const {
  // Must come first, since the parser already makes protobuf allocate the frame's objects.
  census_.check(data, size);
  if (!parser_.parse(message, data, size)) throw io::protobuf_parse_error_t(message);
}

}  // namespace vx::remote_engine
