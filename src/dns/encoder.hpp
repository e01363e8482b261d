#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/bytes.hpp"

namespace zt::dns {

// A bounded writer over a vector the caller has sized beforehand: it never
// grows the vector, and a write that needs more than `remaining` bytes throws
// std::overflow_error "overflow" having written nothing. A copy is an
// independent cursor over the same vector: tentative writes go through a
// copy, assigned back to commit.
class encoder_t {
public:
  // From `position` to the vector's end.
  explicit encoder_t(bytes_t& buffer, std::uint64_t position = 0);
  encoder_t(bytes_t& buffer, std::uint64_t position, std::uint64_t remaining);

  bytes_t& buffer() const { return *buffer_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return remaining_; }

  // Room for a part written later through an earlier copy.
  void skip(std::uint64_t n);
  void write(const void* data, std::size_t size);
  void write(const bytes_t& data) { write(data.data(), data.size()); }
  void write_u8(std::uint8_t value);
  void write_u16(std::uint16_t value);
  void write_u32(std::uint32_t value);

  // A block preceded by its length in a field of 1, 2 or 4 bytes. When `fn`
  // throws, this encoder has not moved.
  template <class F>
  void write_sized_u8(F&& fn) { write_sized(1, 0xff, fn); }
  template <class F>
  void write_sized_u16(F&& fn) { write_sized(2, 0xffff, fn); }
  template <class F>
  void write_sized_u32(F&& fn) { write_sized(4, 0xffffffff, fn); }

  // A copy that may write at most n bytes.
  encoder_t limited(std::uint64_t n) const;

  // The number of bytes fn wrote through this encoder.
  template <class F>
  std::uint64_t measure(F&& fn) {
    const std::uint64_t before = remaining_;
    fn(*this);
    return before - remaining_;
  }

private:
  void reserve(std::uint64_t n) const;
  void write_length(std::uint64_t value, unsigned width);

  template <class F>
  void write_sized(unsigned width, std::uint64_t max, F& fn) {
    encoder_t block = *this;
    block.skip(width);
    block = block.limited(max);
    const std::uint64_t n = block.measure(fn);
    write_length(n, width);
    skip(n);
  }

  bytes_t* buffer_;
  std::uint64_t position_;
  std::uint64_t remaining_;
};

}  // namespace zt::dns
