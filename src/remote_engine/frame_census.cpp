#include "remote_engine/frame_census.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace vx::remote_engine {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Deeper than protobuf's recursion limit (100): a frame nested further fails
// its parse anyway.
constexpr int census_max_depth = 128;

enum census_wire_t : int { census_varint = 0, census_fixed64 = 1, census_length = 2, census_start = 3, census_end = 4,
                           census_fixed32 = 5 };

// The wire type a field takes unpacked.
int census_wire_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return census_fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return census_fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return census_length;
    case FieldDescriptor::TYPE_GROUP:
      return census_start;
    default:
      return census_varint;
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
      std::uint64_t tag = 0;
      // Protobuf takes a tag of at most five bytes, cut to 32 bits.
      if (!varint(end, tag, 5)) return false;
      const auto number = static_cast<std::uint32_t>(tag & 0xffffffffu) >> 3;
      const int wire = static_cast<int>(tag & 7);
      if (number == 0) return false;
      if (wire == census_end) return group == number;
      const FieldDescriptor* field = type != nullptr ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      if (!one_field(field, wire, number, end, depth)) return false;
      if (count_ > bound_) return false;
    }
    return group == 0 && p_ == end;
  }

  std::uint64_t count_ = 1;

private:
  bool one_field(const FieldDescriptor* field, int wire, std::uint32_t number, const std::uint8_t* end, int depth) {
    if (field != nullptr) {
      const int own = census_wire_of(*field);
      if (wire == own && std::find(uncounted_.begin(), uncounted_.end(), field) != uncounted_.end())
        return skip(wire, end);
      if (wire == own) return known(*field, wire, number, end, depth);
      if (wire == census_length && field->is_repeated() && field->is_packable()) return packed(*field, end);
    }
    // Unknown, or a known number in a wire type its field does not take.
    ++count_;
    if (wire == census_start) return fields(nullptr, end, number, depth + 1);
    return skip(wire, end);
  }

  bool known(const FieldDescriptor& field, int wire, std::uint32_t number, const std::uint8_t* end, int depth) {
    const bool message =
        field.type() == FieldDescriptor::TYPE_MESSAGE || field.type() == FieldDescriptor::TYPE_GROUP;
    if (message) {
      ++count_;
      if (wire == census_start) return fields(field.message_type(), end, number, depth + 1);
      std::uint64_t size = 0;
      if (!length(end, size)) return false;
      const std::uint8_t* inner = p_ + size;
      if (!fields(field.message_type(), inner, 0, depth + 1)) return false;
      return p_ == inner;
    }
    if (field.is_repeated()) {
      ++count_;
    } else if (field.type() == FieldDescriptor::TYPE_ENUM) {
      // A closed enum keeps a value it does not know as an unknown field.
      const std::uint8_t* start = p_;
      std::uint64_t value = 0;
      if (!varint(end, value, 10)) return false;
      if (field.enum_type()->FindValueByNumber(static_cast<int>(static_cast<std::int32_t>(value))) == nullptr)
        ++count_;
      return p_ > start;
    }
    return skip(wire, end);
  }

  // A packed list: one element a varint or a fixed-size value.
  bool packed(const FieldDescriptor& field, const std::uint8_t* end) {
    std::uint64_t size = 0;
    if (!length(end, size)) return false;
    const std::uint8_t* last = p_ + size;
    const int own = census_wire_of(field);
    if (own == census_fixed32) {
      count_ += (size + 3) / 4;
    } else if (own == census_fixed64) {
      count_ += (size + 7) / 8;
    } else {
      for (const std::uint8_t* b = p_; b < last; ++b) count_ += *b < 0x80;
    }
    p_ = last;
    return true;
  }

  bool skip(int wire, const std::uint8_t* end) {
    std::uint64_t value = 0;
    switch (wire) {
      case census_varint:
        return varint(end, value, 10);
      case census_fixed64:
        return advance(end, 8);
      case census_fixed32:
        return advance(end, 4);
      case census_length:
        if (!length(end, value)) return false;
        p_ += value;
        return true;
      default:
        return false;
    }
  }

  bool advance(const std::uint8_t* end, std::uint64_t n) {
    if (static_cast<std::uint64_t>(end - p_) < n) return false;
    p_ += n;
    return true;
  }

  // A length that fits in what is left of `end`.
  bool length(const std::uint8_t* end, std::uint64_t& size) {
    if (!varint(end, size, 5)) return false;
    return size <= static_cast<std::uint64_t>(end - p_);
  }

  bool varint(const std::uint8_t* end, std::uint64_t& value, int most) {
    value = 0;
    for (int i = 0; i < most; ++i) {
      if (p_ == end) return false;
      const std::uint8_t b = *p_++;
      if (i < 10) value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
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
