#pragma once

#include <cstddef>

namespace vx::io {

// How the parties behind a shared read allowance split it. A party is what a
// client proved, not what it says (for local clients, the uid of the
// connection), so that one party over many connections counts once. Pure and
// in the header alone, so that constant bounds can be checked at compile time.

// A party's part of an allowance of `limit` bytes that `parties` parties with
// messages under way share.
constexpr std::size_t party_share(std::size_t limit, std::size_t parties) {
  return parties == 0 ? limit : limit / parties;
}

// Whether a party holding `held` may take `bytes` more within the most one
// party may hold.
constexpr bool within_party_limit(std::size_t held, std::size_t bytes, std::size_t party_limit) {
  return bytes <= party_limit && held <= party_limit - bytes;
}

// Whether a party's new messages, and its waiting ones, step aside for
// another party's: while a party below its share waits, one holding its
// share or more starts nothing new. A party that holds nothing never steps
// aside, so that someone always may start.
constexpr bool yields_to_others(std::size_t held, std::size_t limit, std::size_t parties,
                                bool party_below_share_waits) {
  return party_below_share_waits && held > 0 && held >= party_share(limit, parties);
}

// A party at its share is never below it, so two parties cannot each wait
// for the other to step aside.
static_assert(!yields_to_others(0, 100, 2, true));
static_assert(yields_to_others(50, 100, 2, true) && !yields_to_others(49, 100, 2, true));
static_assert(!yields_to_others(100, 100, 2, false));
static_assert(within_party_limit(40, 10, 50) && !within_party_limit(41, 10, 50) && !within_party_limit(0, 51, 50));

}  // namespace vx::io
