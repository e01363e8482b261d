#include "remote_engine/frame_census.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote_engine/wire_reader.hpp"

namespace vx::remote_engine {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Deeper than protobuf's recursion limit (100): a frame nested further fails
// its parse anyway.
constexpr int census_max_depth = 128;

// The wire type a field takes unpacked.
std::uint32_t census_wire_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return wire::fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return wire::fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return wire::length_delimited;
    case FieldDescriptor::TYPE_GROUP:
      return wire::group_start;
    default:
      return wire::varint;
  }
}

}  // namespace

class frame_census_t::walk_t {
public:
  walk_t(const std::uint8_t* p, std::uint64_t bound, const std::vector<const FieldDescriptor*>& uncounted)
      : p_(p), bound_(bound), uncounted_(uncounted) {}

  // Walks fields up to `end` (or up to the end tag of group `group`, when
  // not 0) of a message of `type` (null: an unknown group). False where the
  // bytes make no sense or the count has passed the bound.
  bool fields(const Descriptor* type, const std::uint8_t* end, std::uint32_t group, int depth) {
    if (depth > census_max_depth) return false;
    while (p_ < end) {
      std::uint32_t tag = 0;
      if (!step(wire::read_tag(p_, end, tag))) return false;
      const std::uint32_t number = tag >> 3;
      const std::uint32_t wire_type = tag & 7;
      if (number == 0) return false;
      if (wire_type == wire::group_end) return group == number;
      const FieldDescriptor* field = type != nullptr ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      if (!one_field(field, wire_type, number, end, depth)) return false;
      if (count_ > bound_) return false;
    }
    return group == 0 && p_ == end;
  }

  std::uint64_t count_ = 1;

private:
  bool one_field(const FieldDescriptor* field, std::uint32_t wire_type, std::uint32_t number, const std::uint8_t* end,
                 int depth) {
    if (field != nullptr) {
      const std::uint32_t own = census_wire_of(*field);
      if (wire_type == own && std::find(uncounted_.begin(), uncounted_.end(), field) != uncounted_.end())
        return skip(wire_type, end);
      if (wire_type == own) return known(*field, wire_type, number, end, depth);
      if (wire_type == wire::length_delimited && field->is_repeated() && field->is_packable())
        return packed(*field, end);
    }
    // Unknown, or a known number in a wire type its field does not take.
    ++count_;
    if (wire_type == wire::group_start) return fields(nullptr, end, number, depth + 1);
    return skip(wire_type, end);
  }

  bool known(const FieldDescriptor& field, std::uint32_t wire_type, std::uint32_t number, const std::uint8_t* end,
             int depth) {
    const bool message =
        field.type() == FieldDescriptor::TYPE_MESSAGE || field.type() == FieldDescriptor::TYPE_GROUP;
    if (message) {
      ++count_;
      if (wire_type == wire::group_start) return fields(field.message_type(), end, number, depth + 1);
      std::size_t size = 0;
      if (!step(wire::read_length(p_, end, size))) return false;
      const std::uint8_t* inner = p_ + size;
      if (!fields(field.message_type(), inner, 0, depth + 1)) return false;
      return p_ == inner;
    }
    if (field.is_repeated()) {
      ++count_;
    } else if (field.type() == FieldDescriptor::TYPE_ENUM) {
      // A closed enum keeps a value it does not know as an unknown field.
      std::uint64_t value = 0;
      if (!step(wire::read_varint(p_, end, value))) return false;
      if (field.enum_type()->FindValueByNumber(static_cast<int>(static_cast<std::int32_t>(value))) == nullptr)
        ++count_;
      return true;
    }
    return skip(wire_type, end);
  }

  // A packed list: one element a varint or a fixed-size value.
  bool packed(const FieldDescriptor& field, const std::uint8_t* end) {
    std::size_t size = 0;
    if (!step(wire::read_length(p_, end, size))) return false;
    const std::uint8_t* last = p_ + size;
    const std::uint32_t own = census_wire_of(field);
    if (own == wire::fixed32) {
      count_ += (size + 3) / 4;
    } else if (own == wire::fixed64) {
      count_ += (size + 7) / 8;
    } else {
      for (const std::uint8_t* b = p_; b < last; ++b) count_ += *b < 0x80;
    }
    p_ = last;
    return true;
  }

  bool skip(std::uint32_t wire_type, const std::uint8_t* end) { return step(wire::skip_value(p_, end, wire_type)); }

  // Moves on to `next`, which a wire reader gave back; false where it failed.
  bool step(const std::uint8_t* next) {
    if (next == nullptr) return false;
    p_ = next;
    return true;
  }

  const std::uint8_t* p_;
  std::uint64_t bound_;
  const std::vector<const FieldDescriptor*>& uncounted_;
};

frame_census_t::frame_census_t(const google::protobuf::Descriptor& type, std::uint64_t bound,
                               std::vector<const FieldDescriptor*> uncounted)
    : type_(type), bound_(bound), uncounted_(std::move(uncounted)) {}

std::optional<std::uint64_t> frame_census_t::count(const void* data, std::size_t size) const {
  const auto* p = static_cast<const std::uint8_t*>(data);
  walk_t walk(p, bound_, uncounted_);
  const bool whole = walk.fields(&type_, p + size, 0, 0);
  if (walk.count_ > bound_) return bound_ + 1;
  if (!whole) return std::nullopt;
  return walk.count_;
}

bool frame_census_t::too_many(const void* data, std::size_t size) const {
  const std::optional<std::uint64_t> n = count(data, size);
  return n && *n > bound_;
}

void frame_census_t::check(const void* data, std::size_t size) const {
  if (too_many(data, size))
    throw std::runtime_error(type_.full_name() + ": more than the " + std::to_string(bound_) +
                             " objects one message may build");
}

}  // namespace vx::remote_engine
