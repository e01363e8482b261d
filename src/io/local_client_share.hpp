#pragma once

#include <cstddef>

namespace vx::io {

// The places for local clients' connections (a socket's client slots, or the
// descriptors all local clients may hold), shared by the uids the
// connections proved. A connection takes a free place whatever its uid
// holds; in a full pool, a uid below its fair share takes the place of a
// connection of the uid that holds most, while that one holds more than the
// fair share.
//
// Giving way settles, as for the links of sources: the new connection's uid
// ends at most at the fair share and the one that gave way at least at it,
// and the share does not move (the new uid was counted already). So the uid
// that gave way is never below the share to take its place back, and each
// displacement takes one place off what the uids hold past their shares.
//
// Pure and in the header alone, so that constant bounds can be checked at
// compile time.

// The connections of a pool, as they are weighed for a new one.
struct uid_holdings_t {
  std::size_t of_uid = 0;           // of the new connection's uid
  std::size_t all = 0;              // of all uids
  std::size_t most_of_another = 0;  // of the uid that holds most among the others
  std::size_t other_uids = 0;       // uids other than the new connection's that hold any
};

enum class local_client_verdict_t { admit, displace_most, full };

// The places each uid is sure of in a pool of `places`, while `other_uids`
// and the new connection's own hold some.
constexpr std::size_t uid_fair_share(std::size_t places, std::size_t other_uids) {
  return places / (other_uids + 1);
}

constexpr local_client_verdict_t local_client_verdict(std::size_t places, const uid_holdings_t& held) {
  if (held.all < places) return local_client_verdict_t::admit;
  const std::size_t share = uid_fair_share(places, held.other_uids);
  return held.of_uid < share && held.most_of_another > share ? local_client_verdict_t::displace_most
                                                             : local_client_verdict_t::full;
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
