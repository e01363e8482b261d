#pragma once

#include <cstdint>

namespace zt::dns {

// The id of a new query, from the kernel's cryptographic generator, so that
// other hosts cannot predict it.
std::uint16_t next_message_id();

}  // namespace zt::dns
