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
// one. Engine sessions all run on the local engine; the aux files share one
// temporary folder and the daemon's descriptors. Room for one peer whose links
// all fill their bounds beside five requesting nodes, each with all its scans
// in flight (below).
inline constexpr std::size_t max_node_sessions = 16 * max_link_sessions;
inline constexpr std::size_t max_node_aux_sessions = 32 * max_link_aux_sessions;
inline constexpr std::uint64_t max_node_aux_bytes = 2 * max_link_aux_bytes;

// The node's sessions are shared among its links (link_share_t): each link
// is admitted to this many engine sessions and as many aux sessions while the
// node has room at all; past it a link takes only from what lies above the
// reserve, the links that hold most refused first. The reserve keeps the
// guaranteed share for 64 links of engine sessions and 32 of aux sessions.
inline constexpr std::size_t guaranteed_link_sessions = 64;
inline constexpr std::size_t node_session_reserve = max_node_sessions / 4;
inline constexpr std::size_t node_aux_session_reserve = max_node_aux_sessions / 4;
// The aux files' bytes are shared the same way: a link is admitted to 256 MiB
// on disk while the node has room, a quarter of the node's bytes kept for
// links below that.
inline constexpr std::uint64_t guaranteed_link_aux_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t node_aux_byte_reserve = max_node_aux_bytes / 4;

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

// Eight links of one peer (vx::link's bound on a peer's links) at their
// bounds leave the shared room to five requesting nodes with every scan in
// flight.
static_assert(8 * max_link_sessions + 5 * max_link_scans <= max_node_sessions - node_session_reserve);
static_assert(8 * max_link_aux_sessions + 5 * max_link_scans <= max_node_aux_sessions - node_aux_session_reserve);
static_assert(guaranteed_link_sessions <= max_link_scans);
// Eight links of one peer at their guaranteed bytes leave a ninth its own.
static_assert(9 * guaranteed_link_aux_bytes <= node_aux_byte_reserve);

}  // namespace vx::channel::engine
