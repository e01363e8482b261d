#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/scoped_bn.hpp"

namespace zt::ssh::util {

// Builds one SSH payload field by field (RFC 4251 section 5); the message
// number goes first with put_byte.
class out_payload_t {
 public:
  void put_byte(unsigned char value) { bytes_.push_back(static_cast<char>(value)); }
  void put_bool(bool value) { put_byte(value ? 1 : 0); }
  void put_uint32(std::uint32_t value);
  // Length (low 32 bits of the size), then the bytes.
  void put_string(std::string_view value);
  void put_raw(std::string_view bytes) { bytes_.append(bytes); }
  void put_raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }
  void put_mpint(const scoped_bn_t& value) { bn_append_mpi(value, bytes_); }

  std::string str() const { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }
  std::string& bytes() noexcept { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace zt::ssh::util
