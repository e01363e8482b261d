#pragma once

#include <algorithm>
#include <cstddef>

#include "share/rule.hpp"

namespace vx::channel::file {

// Files one requester may have being scanned at once. A requester offers the
// files it is checking now and each costs a Pellow job, a chunk request and
// the entry that waits for it; a busy host checks a few dozen at a time, and
// the requesting side here offers one file per local scan. Past the bound a
// newly offered file is answered unknown at once.
inline constexpr std::size_t max_client_interests = 4096;
// The same, summed over the requesters of one party: the FILE channels of
// one source's links (the source a peer connects from, share::party_t; a link
// this node opened counts by itself), or the connections of one local uid,
// so that a peer gains nothing by opening more channels, links or keys, nor
// a local uid by opening more connections: four requesters at the full
// bound.
inline constexpr std::size_t max_party_interests = 16384;
// The same, summed over every requester of the node, local or linked, so
// that many sources or local uids gain little either: four parties at the
// full bound.
inline constexpr std::size_t max_node_interests = 4 * max_party_interests;
// Room of the node that only local clients may take: however much peers
// hold, four local clients at the full bound still find it.
inline constexpr std::size_t local_interest_reserve = 4 * max_client_interests;
// Files each source may have scanned while other sources hold what peers
// may take together: an honest requesting node offers a few dozen at once.
inline constexpr std::size_t source_interest_share = 1024;
// Room of the peers' part that only sources holding less than their share
// may take, so that a source that holds few is admitted while others hold
// the most they may: sixteen sources at their full share.
inline constexpr std::size_t interest_share_room = 16 * source_interest_share;
// Files each local uid may have scanned over all its connections while the
// node holds all but the last of its room, and that last room, which only
// uids holding less than their share may take: every uid among the clients
// the FILE socket admits at once finds its share, however many files the
// peers and other uids hold. The rest of the local reserve goes to whoever
// asks.
inline constexpr std::size_t local_uid_share = 32;
inline constexpr std::size_t local_share_room = 256 * local_uid_share;

struct interest_limits_t {
  std::size_t client = max_client_interests;
  std::size_t party = max_party_interests;
  std::size_t node = max_node_interests;
  std::size_t local_reserve = local_interest_reserve;
  std::size_t party_share = source_interest_share;
  std::size_t share_room = interest_share_room;
  std::size_t local_share = local_uid_share;
  std::size_t local_room = local_share_room;

  // What all peers' parties together may hold.
  constexpr std::size_t peers() const { return node > local_reserve ? node - local_reserve : 0; }
  // What they may hold together while the asking party holds its share.
  constexpr std::size_t peers_beyond_share() const { return peers() > share_room ? peers() - share_room : 0; }
  // What all requesters together may hold while the asking local uid holds
  // its share.
  constexpr std::size_t node_beyond_local_share() const { return node > local_room ? node - local_room : 0; }

  // How the peers' parties (sources, and links this node opened) share
  // the peers' part: each may take its share from all of it, and past its
  // share anything but the share room.
  constexpr share::limits_t peer_share() const
  {
    return {.node = peers(),
            .party = party,
            .guaranteed = party_share,
            .reserve = std::min(share_room, peers()),
            .flat_past_guaranteed = true};
  }
  // How local uids share the node: the same, with their share and their room.
  constexpr share::limits_t uid_share() const
  {
    return {.node = node,
            .party = party,
            .guaranteed = local_share,
            .reserve = std::min(local_room, node),
            .flat_past_guaranteed = true};
  }
};

// The pools of files being scanned: the peers' part by party, and the
// node's by local uid.
inline constexpr share::limits_t peer_interest_share = interest_limits_t{}.peer_share();
inline constexpr share::limits_t local_interest_share = interest_limits_t{}.uid_share();

// Which bound stops a requester from having more files scanned: its own, its
// party's, the peers' together while its party holds its share or more, the
// peers' together, the node's while its local uid holds its share or more,
// the node's.
enum class interest_bound_t { client, party, share, peers, local_share, node };
inline constexpr std::size_t interest_bound_count = 6;

// Files being scanned now.
struct interest_holding_t {
  // For the requester.
  std::size_t client = 0;
  // For the requesters of its party: its source's channels, or its uid's
  // connections.
  std::size_t party = 0;
  // For every channel of every link.
  std::size_t peers = 0;
  // For every requester of the node, local or linked.
  std::size_t node = 0;
};

struct interest_room_t {
  // New files that may start a scan now.
  std::size_t files;
  // The bound that sets `files`: the narrowest one's when several leave the same.
  interest_bound_t bound;
};

namespace interest_room_detail {

constexpr std::size_t left(std::size_t used, std::size_t bound) { return used < bound ? bound - used : 0; }

constexpr void narrow(interest_room_t& room, std::size_t files, interest_bound_t bound)
{
  if (files < room.files) room = {files, bound};
}

// The room a party that holds `own` of a group's `held` has in the group,
// and which bound sets it: the group's own when the party may take all the
// group has left and that is less than its share would give it, or the
// group keeps no room for parties below their share (or none is left); else
// the share.
constexpr void narrow_to_share(interest_room_t& room, const share::limits_t& group, std::size_t own,
                               std::size_t held, interest_bound_t share_bound, interest_bound_t group_bound)
{
  const std::size_t files = share::rule_t(group).room({.party = own, .node = held});
  const std::size_t rest = left(held, group.node);
  const bool group_stops = files == rest && (group.reserve == 0 || rest == 0 || own + rest < group.guaranteed);
  narrow(room, files, group_stops ? group_bound : share_bound);
}

}  // namespace interest_room_detail

// Pure: the room a requester has, a local client (`linked` false) or a FILE
// channel of a node link, when `holding` is being scanned. Peers together
// never take the node's local reserve, and a source that holds its share or
// more leaves the share room to the sources that hold less. Local clients may
// take all of the node's room, but a uid that holds its share or more over
// all its connections leaves the last of it to the uids that hold less.
constexpr interest_room_t interest_room(const interest_holding_t& holding, bool linked,
                                        const interest_limits_t& limits)
{
  using interest_room_detail::left;
  using interest_room_detail::narrow;
  using interest_room_detail::narrow_to_share;
  interest_room_t room{left(holding.client, limits.client), interest_bound_t::client};
  narrow(room, left(holding.party, limits.party), interest_bound_t::party);
  if (linked) {
    narrow_to_share(room, limits.peer_share(), holding.party, holding.peers, interest_bound_t::share,
                    interest_bound_t::peers);
  } else {
    narrow_to_share(room, limits.uid_share(), holding.party, holding.node, interest_bound_t::local_share,
                    interest_bound_t::node);
  }
  narrow(room, left(holding.node, limits.node), interest_bound_t::node);
  return room;
}

// The bounds in use leave a client alone on its party and node the client's
// bound, and while peers hold all they may, a local client still its own.
static_assert(max_client_interests < max_party_interests);
static_assert(max_party_interests < max_node_interests);
static_assert(interest_room({}, false, {}).files == max_client_interests);
static_assert(interest_room({}, true, {}).files == max_client_interests);
static_assert(local_interest_reserve >= max_client_interests);
// A source that holds less than its share finds room while others hold the
// most they may, and one source may reach its own bound before that.
static_assert(source_interest_share <= interest_share_room);
static_assert(local_interest_reserve + interest_share_room + max_party_interests <= max_node_interests);
// Peers never take the room kept for local uids below their share, and a
// local client alone on the node still reaches its own bound.
static_assert(local_share_room <= local_interest_reserve);
static_assert(local_share_room + max_client_interests <= max_node_interests);
// A source alone takes all of the peers' part but the share room, up to its
// own bound; a uid alone all of the node's but its share room.
static_assert(share::rule_t(peer_interest_share).most_one_party_holds() == max_party_interests);
static_assert(share::rule_t(local_interest_share).most_one_party_holds() == max_party_interests);
// A source below its share takes it from the share room however much the
// others hold.
static_assert(share::rule_t(peer_interest_share)
                  .room({.party = 0, .node = peer_interest_share.node - interest_share_room}) ==
              source_interest_share);

}  // namespace vx::channel::file
