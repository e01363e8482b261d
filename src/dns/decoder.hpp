#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/bytes.hpp"

namespace zt::dns {

// A bounded reader of one whole message held in a vector from offset 0. Every
// read that needs more than `remaining` bytes throws the ERR_BAD_FORMAT system
// error and leaves the decoder unchanged. A sub-decoder of a block cannot read
// past the block, but it shares the vector, so compression pointers inside a
// block still reach the whole message.
class decoder_t {
public:
  // The whole vector.
  explicit decoder_t(const bytes_t& buffer);
  decoder_t(const bytes_t& buffer, std::uint64_t position, std::uint64_t remaining);

  // From `offset` to the vector's end; an offset past the end is malformed
  // input.
  static decoder_t at(const bytes_t& buffer, std::uint64_t offset);

  const bytes_t& buffer() const { return *buffer_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return remaining_; }
  // The next byte to read; valid for `remaining` bytes.
  const std::uint8_t* data() const { return buffer_->data() + position_; }

  void skip(std::uint64_t n);
  void read(void* data, std::size_t size);
  // Exactly out.size() bytes.
  void read(bytes_t& out) { read(out.data(), out.size()); }
  void read_rest(bytes_t& out);
  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::uint32_t read_u32();

  std::uint8_t peek_u8() const;
  std::uint16_t peek_u16() const;
  // The type behind the name at this position; this decoder does not move.
  int peek_rtype() const;
  // Whether an EDNS OPT record starts here.
  bool at_opt() const;
  // A character-string, unread.
  void skip_str();

  // Cuts a block of n bytes, moves behind it, then hands fn the block. What
  // fn leaves unread is skipped.
  template <class F>
  void read_sized(std::uint64_t n, F&& fn) {
    need(n);
    decoder_t block(*buffer_, position_, n);
    position_ += n;
    remaining_ -= n;
    fn(block);
  }
  template <class F>
  void read_sized_u8(F&& fn) { sized(1, fn); }
  template <class F>
  void read_sized_u16(F&& fn) { sized(2, fn); }
  template <class F>
  void read_sized_u32(F&& fn) { sized(4, fn); }

private:
  void need(std::uint64_t n) const;

  std::uint64_t peek_length(unsigned width) const;

  // A declared length longer than the rest fails before fn runs, with the
  // decoder still in front of the length.
  template <class F>
  void sized(unsigned width, F& fn) {
    const std::uint64_t n = peek_length(width);
    need(width + n);
    skip(width);
    read_sized(n, fn);
  }

  const bytes_t* buffer_;
  std::uint64_t position_;
  std::uint64_t remaining_;
};

}  // namespace zt::dns
