/*
 * Walks a borrowed byte range by moving a pointer forward and shrinking the remaining size
 * together. Reads check the size before touching bytes, and skip is where the position advances.
 * The composite reads are built from the peek and skip steps, so a short packet throws with the
 * position unchanged.
 */
#include "ssh/in_payload.hpp"

#include "ssh/error.hpp"
#include "ssh/exception.hpp"

namespace zt::ssh::util {

void in_payload_t::need(std::size_t n) const {
  if (size_ < n) throw exception_t(make_error_code(protocol_error), disconnect_protocol_error, "Unexpected end of packet");
}

std::uint32_t in_payload_t::peek_uint32() const {
  need(4);
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

unsigned char in_payload_t::read_byte() {
  const unsigned char byte = peek_byte();
  skip(1);
  return byte;
}

unsigned char in_payload_t::peek_byte() const {
  need(1);
  return static_cast<unsigned char>(data_[0]);
}

bool in_payload_t::read_bool() { return read_byte() != 0; }

std::uint32_t in_payload_t::read_uint32() {
  const std::uint32_t value = peek_uint32();
  skip(4);
  return value;
}

std::string in_payload_t::read_string() { return std::string(read_string_view()); }

// The result borrows from the packet. For 00 00 00 03 61 62 63 it returns the three bytes 61 62 63
// and advances by 7.
std::string_view in_payload_t::read_string_view() {
  const std::uint32_t length = peek_uint32();
  // Checked as a 64-bit sum: a length near 2^32 cannot wrap.
  need(std::size_t{4} + length);
  const std::string_view result(data_ + 4, length);
  skip(std::size_t{length} + 4);
  return result;
}

scoped_bn_t in_payload_t::read_mpint() {
  // Reading from a copy keeps this reader's position unchanged if creating the number throws.
  in_payload_t probe = *this;
  const std::string_view bytes = probe.read_string_view();
  scoped_bn_t bn = bn_new();
  bn_set_bytes(bn, bytes.data(), bytes.size());
  *this = probe;
  return bn;
}

void in_payload_t::skip(std::size_t n) {
  need(n);
  data_ += n;
  size_ -= n;
}

}  // namespace zt::ssh::util
