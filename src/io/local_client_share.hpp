#pragma once

#include <cstddef>

#include "io/descriptor_limit.hpp"
#include "share/rule.hpp"

namespace vx::io {

// The places for local clients' connections (a socket's client slots, or the
// descriptors all local clients may hold), shared by the uids the
// connections proved. A uid below its guaranteed part takes any free place;
// one holding at least that takes a free place only while more than the
// reserve is free, so the last places stay for uids below their guaranteed
// part, however the connections of the uids holding the rest behave: busy
// ones, which never give way, keep no other uid out. A uid that may not take
// a free place (the pool full, or only the reserve left) and is below its
// even share of the pool takes the place of an idle connection of the uid
// that holds most, while that one holds more than the share.
//
// Past its guaranteed part a uid takes any place above the reserve, where a
// peer's source is refused sooner the more it holds: a program such as an
// adaptor may need nearly all of a socket. And a uid keeps its whole even
// part of a full pool, not only its guaranteed part, since a handful of uids
// share a host.
//
// Giving way settles, as for the links of sources: the new connection's uid
// ends at most at the share and the one that gave way at least at it, and
// the share does not move (the new uid was counted already). So the uid that
// gave way is never below the share to take its place back, and each
// displacement takes one place off what the uids hold past their shares.
// Nor does the uid that gave way take the reserve back: a uid that
// displaces while places are free holds its guaranteed part already, so the
// share, and what the one that gave way keeps, are above that part.

// The places each uid may take while any is free: a local program holds a
// handful of connections at most.
inline constexpr std::size_t local_client_guaranteed = 4;
// The part of a pool's places kept free for uids below their guaranteed
// part: an eighth.
inline constexpr std::size_t local_client_reserve_divisor = 8;

constexpr std::size_t local_client_reserve(std::size_t places) { return places / local_client_reserve_divisor; }

// A pool of `places` as its uids share it.
constexpr share::limits_t local_client_share(std::size_t places) {
  return {.node = places,
          .guaranteed = local_client_guaranteed,
          .reserve = local_client_reserve(places),
          .flat_past_guaranteed = true,
          .gives_way = true,
          .keeps_whole_even_part = true};
}

// The places one uid takes while it is the only one.
constexpr std::size_t most_one_uid_holds(std::size_t places) {
  return share::rule_t(local_client_share(places)).most_one_party_holds();
}

static_assert(share::rule_t(local_client_share(256)).shares_fit_the_node() &&
              share::rule_t(local_client_share(768)).shares_fit_the_node() &&
              share::rule_t(local_client_share(127)).shares_fit_the_node());

// The descriptors' reserve holds the guaranteed parts of four uids under the
// common soft limit of 1024, and of 24 at the most; a lone uid still takes
// seven eighths of them. (A socket's slots: local_clients.hpp.)
static_assert(local_client_reserve(local_client_descriptor_part(1024)) >= 4 * local_client_guaranteed);
static_assert(local_client_reserve(max_local_client_descriptors) >= 24 * local_client_guaranteed);
static_assert(most_one_uid_holds(local_client_descriptor_part(1024)) == 112);
static_assert(most_one_uid_holds(max_local_client_descriptors) == 672);
// A pool too small for a reserve is all free places, as before.
static_assert(most_one_uid_holds(7) == 7);

}  // namespace vx::io
