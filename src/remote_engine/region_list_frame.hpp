#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "io/frame_census.hpp"
#include "io/message_size.hpp"
#include "remote_engine/region_list_parser.hpp"

namespace vx::remote_engine {

// The most objects one ENGINE frame may make protobuf build.
using io::max_frame_objects;

// Reads frames that may carry a long region list at `path`: every other
// object is counted and every required field looked for first
// (io::frame_census_t, the list's entries left to the parser), then the
// frame is parsed by region_list_parser_t, so that its cost follows its
// bytes whatever the count of regions.
class region_list_frame_t {
public:
  region_list_frame_t(const google::protobuf::Descriptor& type, std::vector<int> path);

  // Parses one frame into `message`; throws where the census refuses it
  // (past max_frame_objects) or protobuf's parse would fail
  // (io::protobuf_parse_error_t).
  void parse(google::protobuf::Message& message, const void* data, std::size_t size) const;

private:
  region_list_parser_t parser_;
  io::frame_census_t census_;
};

}  // namespace vx::remote_engine
