#pragma once

#include <cstdint>
#include <functional>

namespace zt::dns {

// The id of a new query, from the kernel's cryptographic generator, so that
// other hosts cannot predict it.
std::uint16_t next_message_id();

// Where next_message_id takes its ids instead, on this thread: tests make ids
// repeat through it. An empty source restores the random one.
using message_id_source_t = std::function<std::uint16_t()>;
void set_message_id_source(message_id_source_t source);

}  // namespace zt::dns
