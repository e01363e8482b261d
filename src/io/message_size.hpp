#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::io {

// Largest body a receiver accepts on any of the daemon's framed streams, and
// so the largest one worth sending; a protocol may take less (see
// message_stream_t::set_message_limit).
inline constexpr std::size_t max_message_size = 0x4000000;

// The most objects one frame of max_message_size may make protobuf build
// (frame_census_t counts them): an honest frame spends far more than 64
// bytes an object (a scan report names its object, an archive member's path,
// and carries its level and size), so honest frames stay far below this.
inline constexpr std::uint64_t max_frame_objects = 1048576;

}  // namespace vx::io
