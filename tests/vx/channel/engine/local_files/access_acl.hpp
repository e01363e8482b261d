#pragma once

#include <cstdint>
#include <string>

namespace vx::channel::engine::test {

// An access ACL as the kernel stores it: user::rw- user:<named>:rw-
// group::r-- mask::rw- other::---, so the mode's group bits (the mask) say
// rw- while the owning group may only read.
inline std::string access_acl(std::uint32_t named) {
  std::string blob;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    blob += static_cast<char>(tag & 0xFF);
    blob += static_cast<char>(tag >> 8);
    blob += static_cast<char>(perm & 0xFF);
    blob += static_cast<char>(perm >> 8);
    put32(id);
  };
  constexpr std::uint32_t undefined = 0xFFFFFFFF;
  put32(2);
  entry(0x01, 6, undefined);
  entry(0x02, 6, named);
  entry(0x04, 4, undefined);
  entry(0x10, 6, undefined);
  entry(0x20, 0, undefined);
  return blob;
}

}  // namespace vx::channel::engine::test
