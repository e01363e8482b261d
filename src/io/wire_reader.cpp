/*
 * Steps through protobuf wire bytes without parsing them into a message. Each reader returns the
 * position after its value, or null when the bytes run out or break its bounds. No state is kept
 * between calls.
 */
#include "io/wire_reader.hpp"

namespace vx::io::wire {

const byte_t* read_varint(const byte_t* p, const byte_t* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10 && p != end; ++i) {
    const byte_t b = *p++;
    // Lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return p;
  }
  return nullptr;
}

const byte_t* read_tag(const byte_t* p, const byte_t* end, std::uint32_t& tag) {
  tag = 0;
  for (int i = 0; i < 5 && p != end; ++i) {
    const byte_t b = *p++;
    tag |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return p;
  }
  return nullptr;
}

const byte_t* read_length(const byte_t* p, const byte_t* end, std::size_t& length) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5 && p != end; ++i) {
    const byte_t b = *p++;
    // The fifth byte starts at bit 28, so 7 is the most that keeps the length below 2^31.
    if (i == 4 && b >= 8) return nullptr;
    value |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      length = value;
      // Compares with the bytes left, so no pointer past `end` is formed.
      return length <= static_cast<std::size_t>(end - p) ? p : nullptr;
    }
  }
  return nullptr;
}

const byte_t* skip_value(const byte_t* p, const byte_t* end, std::uint32_t type) {
  switch (type) {
  case varint: {
    std::uint64_t value = 0;
    return read_varint(p, end, value);
  }
  case fixed64:
    return end - p >= 8 ? p + 8 : nullptr;
  case length_delimited: {
    std::size_t length = 0;
    p = read_length(p, end, length);
    // Stays within `end`, as read_length checked.
    return p == nullptr ? nullptr : p + length;
  }
  case fixed32:
    return end - p >= 4 ? p + 4 : nullptr;
  default:
    return nullptr;
  }
}

}  // namespace vx::io::wire
