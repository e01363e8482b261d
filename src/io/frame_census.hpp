#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace vx::io {

// Walks a frame's bytes once, before protobuf's parse, and says what that
// parse would meet, so that a reader can refuse a frame before protobuf
// builds it:
// - the objects the parse would build: the message itself, every occurrence
//   of a message field, every element of a repeated field (each packed one
//   too) and every unknown field (a closed enum's unknown value among them;
//   an unknown group's members each). A frame of many empty entries or
//   unknown fields costs protobuf far more than its bytes. The count never
//   misses an object protobuf keeps; it may pass what protobuf keeps where a
//   frame repeats a singular message or switches a oneof, which an honest
//   sender never does. The walk stops as soon as the count passes `bound`.
//   It knows no extensions: one is counted as a single unknown field and its
//   required fields are left to the parse, so the count may miss objects of
//   a type that declares extension ranges (no codec's type here does).
// - a required field missing from a message that the parse keeps: the parse
//   then fails, after it has built every object. The walk follows what the
//   parse keeps (a singular message met twice is merged, a oneof member
//   drops the one before it), so that it refuses no frame protobuf takes.
// - the entries of repeated fields at given paths (region lists), every
//   occurrence counted, also those a later oneof member clears.
// The walk holds a message only while it may still change (the singular
// members along the messages it is in), at most a few thousand; beyond that
// it leaves required fields to the parse.
class frame_census_t {
public:
  struct result_t {
    enum class verdict_t {
      // Protobuf's parse decides.
      fits,
      // The count has passed the bound.
      too_many,
      // A required field is missing: protobuf's parse fails.
      incomplete,
      // Bytes that make no sense: protobuf's parse fails.
      unreadable,
    };
    verdict_t verdict = verdict_t::fits;
    // bound + 1 once it passes the bound.
    std::uint64_t objects = 0;
    // Entries at the listed paths, of a frame that fits.
    std::uint64_t listed = 0;
  };

  // A bound for a reader whose frames are bounded by their size alone.
  static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max() - 1;

  // `uncounted`: repeated fields whose entries another reader takes without
  // building them (a region fault's list): their entries are skipped.
  // `listed`: paths of field numbers from `type` down to repeated message
  // fields, each but the last a singular message field, whose entries are
  // counted apart.
  frame_census_t(const google::protobuf::Descriptor& type, std::uint64_t bound,
                 std::vector<const google::protobuf::FieldDescriptor*> uncounted = {},
                 const std::vector<std::vector<int>>& listed = {});
  ~frame_census_t();
  frame_census_t(const frame_census_t&) = delete;
  frame_census_t& operator=(const frame_census_t&) = delete;

  result_t survey(const void* data, std::size_t size) const;

  // The count, or bound + 1 once it passes the bound. Empty where the bytes
  // make no sense before then: protobuf's parse then fails too.
  std::optional<std::uint64_t> count(const void* data, std::size_t size) const;

  // Whether a reader should refuse the frame for its count.
  bool too_many(const void* data, std::size_t size) const;

  // The survey of a frame a reader may go on to parse. Throws where it
  // should refuse it: past the bound a std::runtime_error that names the
  // message type and the bound; where protobuf's parse fails, the parse
  // error of the type (protobuf_parse_error_t).
  result_t check(const void* data, std::size_t size) const;

  std::uint64_t bound() const { return bound_; }

private:
  struct field_t;
  struct type_t;
  struct listed_t;
  class kept_t;
  class walk_t;

  const google::protobuf::Descriptor& root_;
  std::uint64_t bound_;
  std::vector<const google::protobuf::FieldDescriptor*> uncounted_;
  // Every message type the root reaches, the root first.
  std::vector<std::unique_ptr<type_t>> types_;
  // The listed paths as a tree, the root's node first.
  std::vector<listed_t> listed_;
  // Off where a type has more fields than a walk keeps track of.
  bool checks_required_ = true;
};

}  // namespace vx::io
