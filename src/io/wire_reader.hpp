#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::io::wire {

// Readers of protobuf's wire bytes for those who walk a frame before, or
// instead of, protobuf's parse. Each reads as protobuf's parser does and
// returns the position after what it read, or null where that parser fails.

using byte_t = std::uint8_t;

enum type_t : std::uint32_t { varint = 0, fixed64 = 1, length_delimited = 2, group_start = 3, group_end = 4,
                              fixed32 = 5 };

// Up to ten bytes; bits past the 64th are dropped.
const byte_t* read_varint(const byte_t* p, const byte_t* end, std::uint64_t& value);

// A tag: up to five bytes, kept to 32 bits.
const byte_t* read_tag(const byte_t* p, const byte_t* end, std::uint32_t& tag);

// A length, below 2^31, whose bytes follow in full.
const byte_t* read_length(const byte_t* p, const byte_t* end, std::size_t& length);

// The value of a field of wire type `type` whose tag was read; null for a
// group, whose members a caller walks itself, and for an end tag or a type
// that does not exist.
const byte_t* skip_value(const byte_t* p, const byte_t* end, std::uint32_t type);

}  // namespace vx::io::wire
