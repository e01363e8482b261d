#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/scoped_bn.hpp"

namespace zt::ssh::util {

// Reads the fields of one received SSH payload (RFC 4251 section 5) in order.
// Does not own the bytes. A field that runs past the end throws exception_t
// "Unexpected end of packet" and consumes nothing.
class in_payload_t {
 public:
  in_payload_t(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  explicit in_payload_t(std::string_view bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

  unsigned char read_byte();
  unsigned char peek_byte() const;
  bool read_bool();
  std::uint32_t read_uint32();
  std::string read_string();
  std::string_view read_string_view();
  // The bytes as an unsigned magnitude; a set top bit is not a sign.
  scoped_bn_t read_mpint();
  void skip(std::size_t n);

  std::string_view remaining() const noexcept { return {data_, size_}; }
  std::string to_string() const { return std::string(data_, size_); }
  bool empty() const noexcept { return size_ == 0; }

 private:
  void need(std::size_t n) const;
  std::uint32_t peek_uint32() const;

  const char* data_;
  std::size_t size_;
};

}  // namespace zt::ssh::util
