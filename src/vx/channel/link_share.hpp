#pragma once

#include <cstdint>

namespace vx::channel {

// One pool of the serving node that its links share, counted in its own
// unit: engine sessions, aux sessions, the aux files' bytes on disk, or the
// bytes waiting for Lindle or the engine. Each link may always take up to
// its guaranteed share while the node has room; past it, a link takes only
// from the room above the reserve, and only while what it holds past its
// guaranteed share is less than the room left there. So the links that hold
// most are refused first, and the reserve stays for links that hold little.
struct share_limits_t {
  // Sessions or bytes, whatever the pool counts.
  using amount_t = std::uint64_t;

  amount_t node = 0;        // what all links may hold together
  amount_t link = 0;        // what one link may hold
  amount_t guaranteed = 0;  // what a link is admitted to while the node has any room
  amount_t reserve = 0;     // room only links below their guaranteed share take

  // The same share of a pool that holds only `room` (less than `node`, as
  // when the descriptors run out before the aux sessions do): the reserve
  // keeps its part of the pool, and the guaranteed shares of `peer_links`
  // links, all one peer may hold, leave a guaranteed share of the reserve to
  // one more link.
  constexpr share_limits_t within(amount_t room, amount_t peer_links) const {
    if (room >= node) return *this;
    const amount_t kept = node == 0 ? 0 : reserve * room / node;
    const amount_t each = kept / (peer_links + 1);
    return {.node = room, .link = link, .guaranteed = guaranteed < each ? guaranteed : each, .reserve = kept};
  }
};

// Decides whether a link may take more of a shared pool. Pure: the caller
// counts what the link and the node hold now, in the pool's unit. In the
// header alone, so that constant bounds can be checked at compile time.
class link_share_t {
public:
  using amount_t = share_limits_t::amount_t;
  enum class verdict_t { admit, link_full, node_full, over_share };

  explicit constexpr link_share_t(const share_limits_t& limits) : limits_(limits) {}

  // Whether the link may take one more.
  constexpr verdict_t check(amount_t link_holds, amount_t node_holds) const {
    if (link_holds >= limits_.link) return verdict_t::link_full;
    if (node_holds >= limits_.node) return verdict_t::node_full;
    if (link_holds < limits_.guaranteed) return verdict_t::admit;
    const amount_t left = limits_.node - node_holds;
    if (left <= limits_.reserve) return verdict_t::over_share;
    // Past its guaranteed share a link stays below what the shared room
    // still has: the more it holds, the sooner it is refused.
    if (link_holds - limits_.guaranteed >= left - limits_.reserve) return verdict_t::over_share;
    return verdict_t::admit;
  }

  // Whether the link may take `amount` more at once (an aux file's bytes):
  // as if it took them one by one and the last were asked for. An amount of
  // 1 is the check above.
  constexpr verdict_t check(amount_t link_holds, amount_t node_holds, amount_t amount) const {
    if (amount == 0) return verdict_t::admit;
    const amount_t before_last = amount - 1;
    if (before_last >= limits_.link || link_holds >= limits_.link - before_last) return verdict_t::link_full;
    if (before_last >= limits_.node || node_holds >= limits_.node - before_last) return verdict_t::node_full;
    return check(link_holds + before_last, node_holds + before_last);
  }

  constexpr const share_limits_t& limits() const noexcept { return limits_; }

private:
  share_limits_t limits_;
};

}  // namespace vx::channel
