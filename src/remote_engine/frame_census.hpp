#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace vx::remote_engine {

// The most objects one ENGINE frame may make protobuf build. A frame holds at
// most 64 MiB (io::max_message_size); an honest one spends far more than 64
// bytes an object (a scan report names its object, an archive member's path,
// and carries its level and size), so honest frames stay far below this.
inline constexpr std::uint64_t max_frame_objects = 1048576;

// Counts, in one pass over a frame's bytes and before protobuf's parse, the
// objects that parse would build: the message itself, every occurrence of a
// message field, every element of a repeated field (each packed one too) and
// every unknown field (a closed enum's unknown value among them; an unknown
// group's members each). A frame of many empty entries or unknown fields
// costs protobuf far more than its bytes; this lets a reader refuse it first.
// The count never misses an object protobuf keeps; it may pass what protobuf
// keeps where a frame repeats a singular message or switches a oneof, which
// an honest sender never does. Nothing is allocated; the walk stops as soon
// as the count passes `bound`.
class frame_census_t {
public:
  // `uncounted`: repeated fields whose entries another reader takes without
  // building them (a region fault's list): their entries are skipped.
  explicit frame_census_t(const google::protobuf::Descriptor& type, std::uint64_t bound = max_frame_objects,
                          std::vector<const google::protobuf::FieldDescriptor*> uncounted = {});

  // The count, or bound + 1 once it passes the bound. Empty where the bytes
  // make no sense before then: protobuf's parse then fails too.
  std::optional<std::uint64_t> count(const void* data, std::size_t size) const;

  // Whether a reader should refuse the frame: its count passes the bound.
  bool too_many(const void* data, std::size_t size) const;

  // Throws, naming the message type and the bound, where too_many.
  void check(const void* data, std::size_t size) const;

  std::uint64_t bound() const { return bound_; }

private:
  class walk_t;

  const google::protobuf::Descriptor& type_;
  std::uint64_t bound_;
  std::vector<const google::protobuf::FieldDescriptor*> uncounted_;
};

}  // namespace vx::remote_engine
