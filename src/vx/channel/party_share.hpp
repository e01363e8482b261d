#pragma once

#include <cstdint>

// Every pool that peers and local clients fill, its unit, the party it is
// shared by, and how long work counts against it. A remote party is the
// source a peer connects from (an IPv4 address or an IPv6 /64,
// vx::link::link_source; a link this node opened counts by itself), never a
// key, a link or a channel, which cost a peer nothing to multiply; a local
// party is a uid.
//
// Pool                          Unit              Party    Counted until
// handshakes under way          connections       source   the handshake ends
//   (vx::link::startup_gate_t, handshake_share)
// accepted links                links             source   the link closes
//   (vx::link::link_gate_t, accepted_link_share)
// peers' descriptors            descriptors       source   the link and its aux files close
//   (vx::link, io/descriptor_limit.hpp)
// engine sessions               sessions          source   the session ends on the local engine
//   (engine::link_limits_t::session_share; a link alone also max_link_sessions)
// aux sessions                  open aux files    source   the aux file is removed
//   (engine::link_limits_t::aux_session_share, within the aux descriptors;
//    a link alone also max_link_aux_sessions; a full pool gives way to a
//    source below its even share, takes_place_of_most)
// aux bytes                     blocks on disk    source   the aux file is removed
//   (engine::link_limits_t::aux_byte_share)
// bytes for the local engine    bytes + overhead  source   the engine connection has written them,
//   (engine::link_limits_t::engine_queue_share)            also after the link has gone
// bytes of URL checks           bytes + overhead  source   the answer goes back to the peer, or the
//   (url::lindle_share_limits)                               check fails
// checks in Lindle's hands      checks, bytes     node     Lindle answers; the rest wait by turns
//   (lindle::lindle_window, moved by                         of source
//    adaptive_window_t; party_turns)
// local checks for the uplink   bytes             uid      the link takes them (or they fail)
//   (url::uplink_t waiting share)
// local checks at the uplink    checks, bytes     node,    the uplink answers; the rest wait by
//   (url::uplink_window, moved by                 uid      turns of uid
//    adaptive_window_t; uplink_window_shares, uplink_turn)
// files being scanned (FILE)    interests         source,  the file's answer, cancel or deadline
//   (file::interest_room; a                       uid
//    connection alone also max_client_interests)
// chunks waiting for Pellow     turns             source,  the chunk is written to Pellow
//   (file::scanner_t)                             uid
// local client slots            connections       uid      the connection closes
//   (io::local_client_verdict, max_local_clients per socket; the last
//    local_client_reserve kept for uids below local_client_guaranteed)
// local clients' descriptors    connections       uid      the connection closes
//   (io::local_client_descriptors, local_client_descriptor_part, all sockets;
//    the same reserve)
// local messages under way      bytes             uid      the message is received whole
//   (io::read_allowance_t, max_local_party_partial_messages)
//
// The pools of this folder take their share through party_share_t below.

namespace vx::channel {

// One pool that the parties share, counted in its own unit: sessions, aux
// sessions, bytes. Each party may always take up to its guaranteed share
// while the node has room; past it, a party takes only from the room above
// the reserve, and only while what it holds past its guaranteed share is
// less than the room left there. So the parties that hold most are refused
// first, and the reserve stays for parties that hold little.
struct party_share_limits_t {
  // Sessions or bytes, whatever the pool counts.
  using amount_t = std::uint64_t;

  amount_t node = 0;        // what all parties may hold together
  amount_t party = 0;       // what one party may hold
  amount_t guaranteed = 0;  // what a party is admitted to while the node has any room
  amount_t reserve = 0;     // room only parties below their guaranteed share take

  // The same share of a pool that holds only `room` (less than `node`, as
  // when the descriptors run out before the aux sessions do): the reserve
  // keeps its part of the pool, split into the guaranteed shares of
  // `reserve_parties` parties and one more.
  constexpr party_share_limits_t within(amount_t room, amount_t reserve_parties) const {
    if (room >= node) return *this;
    const amount_t kept = node == 0 ? 0 : reserve * room / node;
    const amount_t each = kept / (reserve_parties + 1);
    return {.node = room, .party = party, .guaranteed = guaranteed < each ? guaranteed : each, .reserve = kept};
  }
};

// Decides whether a party may take more of a shared pool. Pure: the caller
// counts what the party and the node hold now, in the pool's unit. In the
// header alone, so that constant bounds can be checked at compile time.
class party_share_t {
public:
  using amount_t = party_share_limits_t::amount_t;
  enum class verdict_t { admit, party_full, node_full, over_share };

  explicit constexpr party_share_t(const party_share_limits_t& limits) : limits_(limits) {}

  // Whether the party may take one more.
  constexpr verdict_t check(amount_t party_holds, amount_t node_holds) const {
    if (party_holds >= limits_.party) return verdict_t::party_full;
    if (node_holds >= limits_.node) return verdict_t::node_full;
    if (party_holds < limits_.guaranteed) return verdict_t::admit;
    const amount_t left = limits_.node - node_holds;
    if (left <= limits_.reserve) return verdict_t::over_share;
    // Past its guaranteed share a party stays below what the shared room
    // still has: the more it holds, the sooner it is refused.
    if (party_holds - limits_.guaranteed >= left - limits_.reserve) return verdict_t::over_share;
    return verdict_t::admit;
  }

  // Whether the party may take `amount` more at once (an aux file's bytes):
  // as if it took them one by one and the last were asked for. An amount of
  // 1 is the check above.
  constexpr verdict_t check(amount_t party_holds, amount_t node_holds, amount_t amount) const {
    if (amount == 0) return verdict_t::admit;
    const amount_t before_last = amount - 1;
    if (before_last >= limits_.party || party_holds >= limits_.party - before_last) return verdict_t::party_full;
    if (before_last >= limits_.node || node_holds >= limits_.node - before_last) return verdict_t::node_full;
    return check(party_holds + before_last, node_holds + before_last);
  }

  // Whether a party that finds the pool full (node_full) takes the place of
  // one unit of the party that holds most among `other_parties` others: while
  // it holds less than the even share, at most its guaranteed share, and
  // that one holds more. Parties enough to fill the reserve with their
  // guaranteed shares then keep no later party out. Giving way settles: the
  // new party ends at most at the share and the one that gave way at least
  // at it, so neither takes the place back.
  constexpr bool takes_place_of_most(amount_t party_holds, amount_t most_of_another, amount_t other_parties) const {
    const amount_t even = limits_.node / (other_parties + 1);
    const amount_t share = limits_.guaranteed < even ? limits_.guaranteed : even;
    return party_holds < share && most_of_another > share;
  }

  constexpr const party_share_limits_t& limits() const noexcept { return limits_; }

private:
  party_share_limits_t limits_;
};

}  // namespace vx::channel
