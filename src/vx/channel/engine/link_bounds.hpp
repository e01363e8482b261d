#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::channel::engine {

// What the ENGINE channels of one node link may hold on the serving node
// together. A real requesting node has one engine session and one aux
// session per scan in progress and its aux files hold what the engine has
// read of the scanned files; past a bound the start or the Data is refused
// to the peer and its other sessions go on.
inline constexpr std::size_t max_link_sessions = 1024;
inline constexpr std::size_t max_link_aux_sessions = 256;
// Counted as the space the aux files take on disk.
inline constexpr std::uint64_t max_link_aux_bytes = std::uint64_t{8} << 30;

// What all links together may hold there: many links multiply the bounds of
// one, and the aux files share one temporary folder and the daemon's
// descriptors. Room for four links that each hold a full share of aux
// sessions, and for two that each fill their aux bytes.
inline constexpr std::size_t max_node_aux_sessions = 4 * max_link_aux_sessions;
inline constexpr std::uint64_t max_node_aux_bytes = 2 * max_link_aux_bytes;

// Aux files take at most one in this many of the descriptors peers may hold
// (those below the reserve), so that links still come up while aux sessions
// fill every bound.
inline constexpr std::size_t aux_descriptor_divisor = 2;

// Remote scans the requesting side keeps in flight on its channel; the rest
// wait their turn. Each holds one engine session and one aux session on the
// uplink, so the serving side's bound on a link is never met by honest
// scans alone.
inline constexpr std::size_t max_link_scans = max_link_aux_sessions;
static_assert(max_link_scans <= max_link_sessions && max_link_scans <= max_link_aux_sessions);

}  // namespace vx::channel::engine
