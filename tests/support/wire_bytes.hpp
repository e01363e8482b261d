#pragma once

// Protobuf wire bytes written by hand, for frames no sender's code would make
// (entries without their required fields, by the million).

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::test {

inline void wire_append_varint(std::string& out, std::uint64_t value)
{
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}

// Field `number` of wire type 2 holding `payload`: a string, bytes or a message.
inline std::string wire_bytes(int number, const std::string& payload)
{
  std::string out;
  wire_append_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  wire_append_varint(out, payload.size());
  return out + payload;
}

inline std::string wire_varint(int number, std::uint64_t value)
{
  std::string out;
  wire_append_varint(out, static_cast<std::uint64_t>(number) << 3);
  wire_append_varint(out, value);
  return out;
}

// `count` copies of `part`.
inline std::string wire_times(std::size_t count, const std::string& part)
{
  std::string out;
  out.reserve(count * part.size());
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

}  // namespace vx::test
