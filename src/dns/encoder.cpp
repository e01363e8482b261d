/*
 * Writes big-endian values into a vector of fixed size, checking room before each write so that a
 * failure changes nothing. Sized blocks are written through a copy placed behind the length field;
 * the original then writes the measured length and skips the block, which commits it.
 */
#include "dns/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zt::dns {

encoder_t::encoder_t(bytes_t& buffer, std::uint64_t position)
    : buffer_(&buffer), position_(position), remaining_(position <= buffer.size() ? buffer.size() - position : 0) {}

encoder_t::encoder_t(bytes_t& buffer, std::uint64_t position, std::uint64_t remaining)
    : buffer_(&buffer),
      position_(position),
      remaining_(position <= buffer.size() ? std::min<std::uint64_t>(remaining, buffer.size() - position) : 0) {}

void encoder_t::reserve(std::uint64_t n) const {
  // Message encoding catches this type to truncate, so running out of room must not be reported as
  // another one.
  if (n > remaining_) throw std::overflow_error("overflow");
}

void encoder_t::skip(std::uint64_t n) {
  reserve(n);
  position_ += n;
  remaining_ -= n;
}

void encoder_t::write(const void* data, std::size_t size) {
  reserve(size);
  if (size != 0) std::memcpy(buffer_->data() + position_, data, size);
  position_ += size;
  remaining_ -= size;
}

void encoder_t::write_u8(std::uint8_t value) { write(&value, 1); }

void encoder_t::write_u16(std::uint16_t value) {
  // High byte first: 0x1234 becomes 12 34.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  write(bytes, 2);
}

void encoder_t::write_u32(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  write(bytes, 4);
}

void encoder_t::write_length(std::uint64_t value, unsigned width) {
  // The casts lose nothing, because write_sized has limited the block to what the width can
  // express.
  switch (width) {
    case 1: write_u8(static_cast<std::uint8_t>(value)); break;
    case 2: write_u16(static_cast<std::uint16_t>(value)); break;
    default: write_u32(static_cast<std::uint32_t>(value)); break;
  }
}

encoder_t encoder_t::limited(std::uint64_t n) const {
  encoder_t copy = *this;
  // The minimum means a limit can shrink the room but never extend it.
  copy.remaining_ = std::min(remaining_, n);
  return copy;
}

}  // namespace zt::dns
