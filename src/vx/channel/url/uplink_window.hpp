#pragma once

#include <cstddef>

#include "io/send_account.hpp"
#include "lindle/adaptive_window.hpp"
#include "lindle/window_turn.hpp"
#include "share/rule.hpp"
#include "vx/channel/url/lindle_share.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

// How many checks this node has at the uplink at a time, written and not
// yet answered. The uplink serves all of this node's checks as one source,
// in the order they came: a check written behind thousands of one local
// party's waits for all of them there. So the rest wait here, by turns of
// party, and a check of a party with few waits about one turn of each other
// party and the window's checks at the uplink. The window follows the
// uplink's answers (lindle::adaptive_window_t): it grows while they come as
// fast as the least round trip seen, so it never caps what the uplink could
// answer, and shrinks once checks queue there.
inline constexpr std::size_t uplink_window_initial = 16;
// The most checks: a uid alone holds nearly half of them (its share, below),
// so that at an uplink whose Lindle takes 300 ms per check and works on them
// together it still has some 90,000 answered a second; failing them all
// takes 64 turns of the loop (lindle::lindle_fail_batch).
inline constexpr std::size_t uplink_window_ceiling = 65536;
// The most bytes: a few dozen of the longest checks beside others, the
// ceiling's checks of real URLs, and within what the uplink lets one source
// have under way (max_lindle_source_bytes), where all of them count.
inline constexpr std::size_t uplink_window_bytes = 16 * 1024 * 1024;

inline constexpr vx::lindle::adaptive_window_limits_t uplink_window = [] {
  vx::lindle::adaptive_window_limits_t limits;
  limits.initial = uplink_window_initial;
  limits.ceiling = uplink_window_ceiling;
  limits.bytes = uplink_window_bytes;
  return limits;
}();

static_assert(vx::lindle::window_limits_hold(uplink_window));
static_assert(uplink_window_bytes >= 8 * max_url_message_size, "a few of the longest checks fit the window");
static_assert(uplink_window_bytes <= max_lindle_source_bytes,
              "the window fits what the uplink lets this node's checks hold there");
static_assert(vx::lindle::window_shares(uplink_window_initial, uplink_window_bytes).checks.guaranteed >= 1 &&
                  vx::lindle::window_shares(uplink_window.floor, uplink_window_bytes).checks.guaranteed >= 1,
              "a party with nothing at the uplink finds room for a check at any window");
static_assert(vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).checks.reserve >= 128 &&
                  vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.reserve >=
                      max_url_message_size,
              "the reserve takes 128 parties to fill, and holds the longest check");
static_assert(vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.guaranteed >=
                  io::queued_message_cost(8 * 1024),
              "a party with nothing at the uplink finds room for an ordinary check");
static_assert(share::rule_t(vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).checks)
                      .most_one_party_holds() >= uplink_window_ceiling * 7 / 16,
              "a party alone has nearly half the window's checks at the uplink at once");
static_assert(vx::lindle::window_turn(uplink_window_initial, uplink_window_bytes, {.party = 0, .node = 1}, {.party = 0, .node = 64},
                          max_url_message_size, 2) == vx::lindle::window_turn_t::give,
              "the longest check of a party with nothing there goes beside others");

}  // namespace vx::channel::url
