#pragma once

#include <cstddef>

namespace vx::io {

// Largest body a receiver accepts on any of the daemon's framed streams, and
// so the largest one worth sending; a protocol may take less (see
// message_stream_t::set_message_limit).
inline constexpr std::size_t max_message_size = 0x4000000;

}  // namespace vx::io
