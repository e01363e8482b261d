#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "remote_engine/region_spans.hpp"

namespace vx::remote_engine {

// Parses frames whose message may carry a long repeated zt::Region list (a
// region fault's missed regions) without building a message per listed
// region. The list's entries are read straight from the frame's bytes into a
// flat list, and past `max` of them into the slices of a span_merger_t;
// everything else of the frame goes to protobuf's own parse with the entries
// left out, so that every other field, every required field and every
// malformed byte is met as ParseFromArray meets it. A frame without such
// entries is parsed as it stands. Its cost: one pass that reads the entries,
// one that copies what is not one of them, and at most `max` regions built.
class region_list_parser_t {
public:
  // `path`: the field numbers from `type` down to the list, each but the last
  // a singular message field (possibly a member of a oneof), the last a
  // repeated zt::Region.
  region_list_parser_t(const google::protobuf::Descriptor& type, std::vector<int> path,
                       std::size_t max = max_fault_regions);

  // Parses one frame into `message` (of the type given, cleared first);
  // false exactly where ParseFromArray is false. The list then holds the
  // regions that protobuf's parse would have kept, in order, when there are
  // at most `max`; past that, at most `max` ascending spans that hold every
  // byte of them (span_merger_t; as regions of offset and size, empty
  // regions left out).
  bool parse(google::protobuf::Message& message, const void* data, std::size_t size) const;

private:
  struct level_t {
    int number;
    // Members of the same oneof, by number and wire type: each one parsed
    // clears the level's member and every region below it.
    std::vector<std::pair<int, int>> rivals;
  };
  class run_t;

  std::vector<level_t> levels_;
  std::size_t max_;
};

}  // namespace vx::remote_engine
