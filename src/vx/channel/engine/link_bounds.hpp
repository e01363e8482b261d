#pragma once

#include <cstddef>
#include <cstdint>

#include "io/descriptor_limit.hpp"
#include "io/message_size.hpp"
#include "io/send_account.hpp"
#include "share/rule.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::channel::engine {

// What the ENGINE channels of one node link may hold on the serving node
// together. A real requesting node has one engine session and one aux
// session per scan in progress on its one uplink channel; past a bound the
// start is refused to the peer and its other sessions go on.
inline constexpr std::size_t max_link_sessions = 1024;
inline constexpr std::size_t max_link_aux_sessions = 256;

// What the links of one source may hold together: keys and links cost a
// peer nothing, so the source it connects from is the party that the pools
// are shared by. Eight links at their bound each, as one node may hold,
// or several nodes behind one address.
inline constexpr std::size_t max_source_sessions = 8 * max_link_sessions;
inline constexpr std::size_t max_source_aux_sessions = 8 * max_link_aux_sessions;
// Counted as the space the aux files take on disk.
inline constexpr std::uint64_t max_source_aux_bytes = std::uint64_t{8} << 30;

// What all sources together may hold there. Engine sessions all run on the
// local engine; the aux files share one temporary folder and the daemon's
// descriptors. Room for one source whose links all fill their bounds beside
// five requesting nodes, each with all its scans in flight (below).
inline constexpr std::size_t max_node_sessions = 16 * max_link_sessions;
inline constexpr std::size_t max_node_aux_sessions = 32 * max_link_aux_sessions;
inline constexpr std::uint64_t max_node_aux_bytes = 2 * max_source_aux_bytes;

// The node's sessions are shared among the sources (share::rule_t): each
// source is admitted to this many engine sessions and as many aux sessions
// while the node has room at all; past it a source takes only from what
// lies above the reserve, the sources that hold most refused first. The
// reserve keeps the guaranteed share for 64 sources of engine sessions and
// 32 of aux sessions.
inline constexpr std::size_t guaranteed_source_sessions = 64;
inline constexpr std::size_t node_session_reserve = max_node_sessions / 4;
inline constexpr std::size_t node_aux_session_reserve = max_node_aux_sessions / 4;
// The aux files' bytes are shared the same way: a source is admitted to
// 256 MiB on disk while the node has room, a quarter of the node's bytes
// kept for sources below that.
inline constexpr std::uint64_t guaranteed_source_aux_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t node_aux_byte_reserve = max_node_aux_bytes / 4;

// The longest id a peer may give an aux session: a requesting node numbers
// them with 8 bytes. An open aux session keeps its id as the key its Data and
// calls name it by, so the node's aux sessions hold at most 2 MiB of ids.
inline constexpr std::size_t max_aux_id_size = 256;

// The most a session's set of supported callbacks may take: every callback
// the engine knows, declared, takes under 200 bytes. The session keeps the
// set for as long as it runs, here and in the local engine's session, so the
// node's sessions hold at most 32 MiB of them.
inline constexpr std::size_t max_supported_callbacks_size = 1024;

// How deep one session's calls may nest: a call made while the engine
// waits for the answer to a callback runs inside it. A requesting node of
// this release makes one call per session and never nests; the bound leaves
// room for a requesting node that calls from inside a callback a few levels
// deep. Each level holds a pending call here and whatever the engine keeps
// for it (a sparse copy held open, say).
inline constexpr std::size_t max_call_depth = 8;

// The bytes a source's ENGINE channels may have waiting for the local
// engine: their messages queued on its connection until written (or kept by
// a call until that connection comes), each with its cost in the queue
// (io::queued_message_overhead), counted until the engine has
// them, also after the channel, the session or the link that sent them has
// gone. Counted by the source the peer connected from (as the links are),
// which a peer cannot multiply as it can links and keys; a link this node
// opened counts by itself. One connection carries every peer's sessions, so
// the sources share a total, as they share the node's sessions: each
// source is admitted to its guaranteed bytes while the total has room, past
// them only to the room above the reserve. A source alone is admitted the
// largest message (an engine may ask for one read that large) beside others;
// a requesting node's scans have one small message each on the way.
inline constexpr std::uint64_t max_source_engine_queue_bytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t max_node_engine_queue_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t guaranteed_source_engine_queue_bytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t node_engine_queue_reserve = max_node_engine_queue_bytes / 4;

// Aux files take at most one in this many of the descriptors peers may hold
// (io::peer_descriptor_part: below the reserve, less the local clients'
// part), so that links still come up while aux sessions fill every bound.
inline constexpr std::size_t aux_descriptor_divisor = 2;
// Where those descriptors leave fewer aux sessions than the node's bound,
// the reserve left is split into the guaranteed shares of this many sources
// and one more.
inline constexpr std::size_t aux_descriptor_reserve_sources = 8;

// Remote scans the requesting side keeps in flight on its channel; the rest
// wait their turn. Each holds one engine session and one aux session on the
// uplink, so the serving side's bound on a link is never met by honest
// scans alone.
inline constexpr std::size_t max_link_scans = max_link_aux_sessions;
static_assert(max_link_scans <= max_link_sessions && max_link_scans <= max_link_aux_sessions);

// One source at its bounds leaves the shared room to five requesting nodes
// with every scan in flight.
static_assert(max_source_sessions + 5 * max_link_scans <= max_node_sessions - node_session_reserve);
static_assert(max_source_aux_sessions + 5 * max_link_scans <= max_node_aux_sessions - node_aux_session_reserve);
static_assert(max_source_aux_bytes <= max_node_aux_bytes - node_aux_byte_reserve);
static_assert(max_link_sessions <= max_source_sessions && max_link_aux_sessions <= max_source_aux_sessions);
static_assert(guaranteed_source_sessions <= max_link_scans);
// The reserves keep the guaranteed shares of 16 sources, as many as the
// links' reserve keeps the guaranteed links of.
static_assert(16 * guaranteed_source_sessions <= node_aux_session_reserve);
static_assert(16 * guaranteed_source_sessions <= node_session_reserve);
static_assert(16 * guaranteed_source_aux_bytes <= node_aux_byte_reserve);
// The reserve keeps the guaranteed bytes of 16 sources, as many as the
// links' reserve keeps the guaranteed links of.
static_assert(16 * guaranteed_source_engine_queue_bytes <= node_engine_queue_reserve);

// How the sources share each pool of the node, by the one rule every pool
// uses: a source is admitted to its guaranteed part while the node has room,
// past it only to the room above the reserve, the more it holds the less.
inline constexpr share::limits_t engine_session_limits{.node = max_node_sessions,
                                                       .party = max_source_sessions,
                                                       .guaranteed = guaranteed_source_sessions,
                                                       .reserve = node_session_reserve};
// Sources enough to hold every aux session with their guaranteed parts keep
// no later source out: one below its even share that finds them all held
// takes the place of one of the source that holds most.
inline constexpr share::limits_t aux_session_limits{.node = max_node_aux_sessions,
                                                    .party = max_source_aux_sessions,
                                                    .guaranteed = guaranteed_source_sessions,
                                                    .reserve = node_aux_session_reserve,
                                                    .gives_way = true};
inline constexpr share::limits_t aux_byte_limits{.node = max_node_aux_bytes,
                                                 .party = max_source_aux_bytes,
                                                 .guaranteed = guaranteed_source_aux_bytes,
                                                 .reserve = node_aux_byte_reserve};
inline constexpr share::limits_t engine_queue_limits{.node = max_node_engine_queue_bytes,
                                                     .party = max_source_engine_queue_bytes,
                                                     .guaranteed = guaranteed_source_engine_queue_bytes,
                                                     .reserve = node_engine_queue_reserve};

// The aux files peers may hold under a soft descriptor limit of `limit`.
constexpr std::size_t aux_descriptors(std::size_t limit, std::size_t reserve = link::peer_descriptor_reserve) {
  return io::peer_descriptor_part(limit, reserve) / aux_descriptor_divisor;
}
// The aux sessions' limits under that descriptor limit: below 18,176 the
// files run out before the node's bound, and the sources share what they
// leave.
constexpr share::limits_t aux_session_limits_at(std::size_t limit) {
  return aux_session_limits.within(aux_descriptors(limit), aux_descriptor_reserve_sources);
}

// What one source alone holds of each pool, however many links it opens.
static_assert(share::rule_t(engine_session_limits).most_one_party_holds() == 6176);
static_assert(share::rule_t(aux_session_limits).most_one_party_holds() == max_source_aux_sessions);
static_assert(share::rule_t(aux_byte_limits).most_one_party_holds() == (std::uint64_t{49} << 27));  // 6.125 GiB
static_assert(share::rule_t(engine_queue_limits).most_one_party_holds() == std::uint64_t{98} << 20);
// Under the common soft limit of 1024 a source is sure of 8 aux sessions and
// alone holds 124; under 4096, 35. At the limit the daemon raises to, the
// node's bound is the tighter one.
static_assert(aux_session_limits_at(1024).guaranteed == 8 && aux_session_limits_at(1024).node == 320);
static_assert(share::rule_t(aux_session_limits_at(1024)).most_one_party_holds() == 124);
static_assert(aux_session_limits_at(4096).guaranteed == 35);
static_assert(aux_descriptors(18176) == max_node_aux_sessions);
static_assert(aux_session_limits_at(io::wanted_descriptor_limit).node == max_node_aux_sessions);
// Giving way settles: the even shares of all sources fit the node, so a
// source below its share always finds one above it, and the one that gave
// way keeps at least the share.
static_assert(share::rule_t(aux_session_limits).shares_fit_the_node());
static_assert(share::rule_t(aux_session_limits_at(1024)).shares_fit_the_node());
// A source that holds its guaranteed bytes may still send the largest
// message beside others.
static_assert(share::rule_t(engine_queue_limits)
                  .check({.party = guaranteed_source_engine_queue_bytes, .node = guaranteed_source_engine_queue_bytes},
                         io::queued_message_cost(io::max_message_size)) == share::verdict_t::admit);

}  // namespace vx::channel::engine
