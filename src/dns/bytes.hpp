#pragma once

#include <cstdint>
#include <vector>

namespace zt::dns {

// Wire data: one whole message, or the buffer a message is encoded into.
using bytes_t = std::vector<std::uint8_t>;

}  // namespace zt::dns
