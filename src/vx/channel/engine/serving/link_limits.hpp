#pragma once

#include <cstddef>
#include <cstdint>

#include "share/rule.hpp"
#include "vx/channel/engine/link_bounds.hpp"

namespace vx::channel::engine {

// The bounds a clients_t applies; tests lower them. A party is the source
// of a peer's links, or a link this node opened. The pools' limits keep the
// shape of the node's own (link_bounds.hpp) with these numbers.
struct link_limits_t {
  // What one link's channels may hold.
  std::size_t sessions = max_link_sessions;
  std::size_t aux_sessions = max_link_aux_sessions;
  // What one party's channels may hold on disk.
  std::uint64_t aux_bytes = max_source_aux_bytes;
  std::size_t node_aux_sessions = max_node_aux_sessions;
  std::uint64_t node_aux_bytes = max_node_aux_bytes;
  // The descriptors an aux file may not take (link::peer_descriptor_reserve).
  std::size_t descriptor_reserve = link::peer_descriptor_reserve;
  std::size_t node_sessions = max_node_sessions;
  // How the parties share the node's engine sessions, aux sessions and aux
  // bytes.
  std::size_t guaranteed_sessions = guaranteed_source_sessions;
  std::size_t session_reserve = node_session_reserve;
  std::size_t guaranteed_aux_sessions = guaranteed_source_sessions;
  std::size_t aux_session_reserve = node_aux_session_reserve;
  std::uint64_t guaranteed_aux_bytes = guaranteed_source_aux_bytes;
  std::uint64_t aux_byte_reserve = node_aux_byte_reserve;
  std::size_t call_depth = max_call_depth;
  // The bytes waiting for the local engine, shared as the aux bytes are.
  std::uint64_t engine_queue_bytes = max_source_engine_queue_bytes;
  std::uint64_t node_engine_queue_bytes = max_node_engine_queue_bytes;
  std::uint64_t guaranteed_engine_queue_bytes = guaranteed_source_engine_queue_bytes;
  std::uint64_t engine_queue_reserve = node_engine_queue_reserve;
  // Where the descriptors leave fewer aux sessions than the node's bound,
  // the reserve left keeps the guaranteed shares of this many parties and
  // one more.
  std::size_t reserve_parties = aux_descriptor_reserve_sources;
  // What one party's channels may hold, all its links together.
  std::size_t party_sessions = max_source_sessions;
  std::size_t party_aux_sessions = max_source_aux_sessions;

  constexpr share::limits_t session_share() const {
    return shaped(engine_session_limits, node_sessions, party_sessions, guaranteed_sessions, session_reserve);
  }
  constexpr share::limits_t aux_session_share() const {
    return shaped(aux_session_limits, node_aux_sessions, party_aux_sessions, guaranteed_aux_sessions,
                  aux_session_reserve);
  }
  // The aux sessions' share where the descriptors leave room for fewer
  // files than the node's bound (aux_descriptors).
  constexpr share::limits_t aux_session_share_at(std::size_t descriptor_limit) const {
    return aux_session_share().within(aux_descriptors(descriptor_limit, descriptor_reserve), reserve_parties);
  }
  constexpr share::limits_t aux_byte_share() const {
    return shaped(aux_byte_limits, node_aux_bytes, aux_bytes, guaranteed_aux_bytes, aux_byte_reserve);
  }
  constexpr share::limits_t engine_queue_share() const {
    return shaped(engine_queue_limits, node_engine_queue_bytes, engine_queue_bytes, guaranteed_engine_queue_bytes,
                  engine_queue_reserve);
  }

private:
  static constexpr share::limits_t shaped(share::limits_t limits, share::amount_t node, share::amount_t party,
                                          share::amount_t guaranteed, share::amount_t reserve) {
    limits.node = node;
    limits.party = party;
    limits.guaranteed = guaranteed;
    limits.reserve = reserve;
    return limits;
  }
};

}  // namespace vx::channel::engine
