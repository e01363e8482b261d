#pragma once

#include <cstddef>

#include "io/descriptor_limit.hpp"

namespace vx::io {

// The places for local clients' connections (a socket's client slots, or the
// descriptors all local clients may hold), shared by the uids the
// connections proved. A uid below its guaranteed part takes any free place;
// one holding at least that takes a free place only while more than the
// reserve is free, so the last places stay for uids below their guaranteed
// part, however the connections of the uids holding the rest behave: busy
// ones, which never give way, keep no other uid out. A uid that may not take
// a free place (the pool full, or only the reserve left) and is below its
// fair share takes the place of an idle connection of the uid that holds
// most, while that one holds more than the fair share.
//
// Giving way settles, as for the links of sources: the new connection's uid
// ends at most at the fair share and the one that gave way at least at it,
// and the share does not move (the new uid was counted already). So the uid
// that gave way is never below the share to take its place back, and each
// displacement takes one place off what the uids hold past their shares.
// Nor does the uid that gave way take the reserve back: a uid that
// displaces while places are free holds its guaranteed part already, so the
// share, and what the one that gave way keeps, are above that part.
//
// The reserve is one rule, not party_share_t's: past its guaranteed share a
// party there is refused sooner the more it holds, which would leave a lone
// uid about half a socket, while a program such as an adaptor may need
// nearly all of it.
//
// Pure and in the header alone, so that constant bounds can be checked at
// compile time.

// The places each uid may take while any is free: a local program holds a
// handful of connections at most.
inline constexpr std::size_t local_client_guaranteed = 4;
// The part of a pool's places kept free for uids below their guaranteed
// part: an eighth.
inline constexpr std::size_t local_client_reserve_divisor = 8;

constexpr std::size_t local_client_reserve(std::size_t places) { return places / local_client_reserve_divisor; }

// The connections of a pool, as they are weighed for a new one.
struct uid_holdings_t {
  std::size_t of_uid = 0;           // of the new connection's uid
  std::size_t all = 0;              // of all uids
  std::size_t most_of_another = 0;  // of the uid that holds most among the others
  std::size_t other_uids = 0;       // uids other than the new connection's that hold any
};

// admit: a free place; displace_most: the place of the newest idle
// connection of the uid holding most; reserved: only the reserve is free,
// and the uid holds its guaranteed part; full: no place at all.
enum class local_client_verdict_t { admit, displace_most, reserved, full };

// The places each uid is sure of in a pool of `places`, while `other_uids`
// and the new connection's own hold some.
constexpr std::size_t uid_fair_share(std::size_t places, std::size_t other_uids) {
  return places / (other_uids + 1);
}

constexpr local_client_verdict_t local_client_verdict(std::size_t places, const uid_holdings_t& held) {
  const bool free = held.all < places;
  if (free && (held.of_uid < local_client_guaranteed || places - held.all > local_client_reserve(places))) {
    return local_client_verdict_t::admit;
  }
  const std::size_t share = uid_fair_share(places, held.other_uids);
  if (held.of_uid < share && held.most_of_another > share) return local_client_verdict_t::displace_most;
  return free ? local_client_verdict_t::reserved : local_client_verdict_t::full;
}

// The places one uid takes while it is the only one.
constexpr std::size_t most_one_uid_holds(std::size_t places) {
  std::size_t holds = 0;
  while (local_client_verdict(places, {.of_uid = holds, .all = holds}) == local_client_verdict_t::admit) ++holds;
  return holds;
}

// The fair shares fit the pool together, whatever the number of uids: in a
// full pool a uid below its share always finds another above it.
constexpr bool uid_shares_fit(std::size_t places) {
  for (std::size_t others = 0; others <= places; ++others) {
    if (uid_fair_share(places, others) * (others + 1) > places) return false;
  }
  return true;
}

static_assert(uid_shares_fit(256) && uid_shares_fit(768) && uid_shares_fit(127));

// The descriptors' reserve holds the guaranteed parts of four uids under the
// common soft limit of 1024, and of 24 at the most; a lone uid still takes
// seven eighths of them. (A socket's slots: local_clients.hpp.)
static_assert(local_client_reserve(local_client_descriptor_part(1024)) >= 4 * local_client_guaranteed);
static_assert(local_client_reserve(max_local_client_descriptors) >= 24 * local_client_guaranteed);
static_assert(most_one_uid_holds(local_client_descriptor_part(1024)) == 112);
static_assert(most_one_uid_holds(max_local_client_descriptors) == 672);
// A pool too small for a reserve is all free places, as before.
static_assert(most_one_uid_holds(7) == 7);
// A lone uid at that leaves the reserve.
static_assert(local_client_verdict(256, {.of_uid = 224, .all = 224}) == local_client_verdict_t::reserved);
// One uid holding a full socket gives way to a second until both hold half.
static_assert(local_client_verdict(256, {.of_uid = 0, .all = 256, .most_of_another = 256, .other_uids = 1}) ==
              local_client_verdict_t::displace_most);
static_assert(local_client_verdict(256, {.of_uid = 127, .all = 256, .most_of_another = 129, .other_uids = 1}) ==
              local_client_verdict_t::displace_most);
static_assert(local_client_verdict(256, {.of_uid = 128, .all = 256, .most_of_another = 128, .other_uids = 1}) ==
              local_client_verdict_t::full);
// A third uid takes from the one that holds most, not from one at its share.
static_assert(local_client_verdict(256, {.of_uid = 0, .all = 256, .most_of_another = 200, .other_uids = 2}) ==
              local_client_verdict_t::displace_most);
static_assert(local_client_verdict(256, {.of_uid = 0, .all = 256, .most_of_another = 85, .other_uids = 2}) ==
              local_client_verdict_t::full);

}  // namespace vx::io
