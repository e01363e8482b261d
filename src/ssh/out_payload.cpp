/*
 * Appends length-carrying SSH fields to bytes_: integers are big-endian, so 258 becomes 00 00 01
 * 02, and strings follow their length.
 */
#include "ssh/out_payload.hpp"

namespace zt::ssh::util {

void out_payload_t::put_uint32(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  bytes_.append(bytes, 4);
}

void out_payload_t::put_string(std::string_view value) {
  put_uint32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
}

}  // namespace zt::ssh::util
