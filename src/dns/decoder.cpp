/*
 * Reads big-endian integers, byte runs and length-prefixed strings from a message by moving a
 * position and a remaining count together. The peek methods check the bound before touching a
 * byte, and the u8 and u16 reads build on them, so a failed read moves nothing. The vector is held
 * by pointer and must outlive the decoder and its copies.
 */
#include "dns/decoder.hpp"

#include <cstring>

#include "dns/dname.hpp"
#include "dns/rcode.hpp"
#include "dns/rrdata.hpp"

namespace zt::dns {

decoder_t::decoder_t(const bytes_t& buffer) : buffer_(&buffer), position_(0), remaining_(buffer.size()) {}

decoder_t::decoder_t(const bytes_t& buffer, std::uint64_t position, std::uint64_t remaining)
    : buffer_(&buffer), position_(position), remaining_(remaining) {
  // Position is tested first because the subtraction would otherwise wrap; comparing with the
  // difference avoids a sum that could overflow.
  if (position > buffer.size() || remaining > buffer.size() - position) throw_bad_format();
}

decoder_t decoder_t::at(const bytes_t& buffer, std::uint64_t offset) {
  // An offset equal to the size passes and gives an empty decoder, on which reading even one byte
  // throws.
  if (offset > buffer.size()) throw_bad_format();
  return decoder_t(buffer, offset, buffer.size() - offset);
}

void decoder_t::need(std::uint64_t n) const {
  if (n > remaining_) throw_bad_format();
}

void decoder_t::skip(std::uint64_t n) {
  need(n);
  position_ += n;
  remaining_ -= n;
}

void decoder_t::read(void* data, std::size_t size) {
  need(size);
  if (size != 0) std::memcpy(data, buffer_->data() + position_, size);
  position_ += size;
  remaining_ -= size;
}

void decoder_t::read_rest(bytes_t& out) {
  out.resize(remaining_);
  read(out);
}

std::uint8_t decoder_t::read_u8() {
  const std::uint8_t value = peek_u8();
  ++position_;
  --remaining_;
  return value;
}

std::uint16_t decoder_t::read_u16() {
  const std::uint16_t value = peek_u16();
  position_ += 2;
  remaining_ -= 2;
  return value;
}

std::uint32_t decoder_t::read_u32() {
  need(4);
  const std::uint8_t* p = data();
  position_ += 4;
  remaining_ -= 4;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint8_t decoder_t::peek_u8() const {
  need(1);
  return *data();
}

std::uint16_t decoder_t::peek_u16() const {
  need(2);
  const std::uint8_t* p = data();
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint64_t decoder_t::peek_length(unsigned width) const {
  need(width);
  const std::uint8_t* p = data();
  std::uint64_t n = 0;
  // Bytes 01 02 with width 2 give 1, then 1 * 256 + 2 = 258.
  for (unsigned i = 0; i < width; ++i) n = n << 8 | p[i];
  return n;
}

int decoder_t::peek_rtype() const {
  decoder_t copy = *this;
  dname_skip(copy);
  return copy.read_u16();
}

bool decoder_t::at_opt() const { return peek_rtype() == TYPE_OPT; }

// A length byte of 5 skips 6 bytes; a string cut short throws with the decoder still in front of
// it.
void decoder_t::skip_str() { skip(std::uint64_t{1} + peek_u8()); }

}  // namespace zt::dns
