#pragma once

#include <algorithm>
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
// The most checks: failing them all takes 64 turns of the loop
// (lindle::lindle_fail_batch). The bytes bound them first, unless their
// URLs are short: a uid alone, which may take the whole window, has some
// 25,000 checks of 100-byte URLs at the uplink at once, some 80,000
// answered a second by a Lindle that takes 300 ms over each and works on
// any number at once.
inline constexpr std::size_t uplink_window_ceiling = 65536;
// The most bytes, counted as the uplink counts this node's checks against
// its share as a source (lindle_check_cost: each check in Lindle's wire form
// and what keeping it costs): a few dozen of the longest checks beside
// others, tens of thousands of real ones. With the reserve that uids below
// their guaranteed part take past it, it stays within what the uplink lets
// one source have under way while it is the only source there: then the
// uplink never stops reading the channel for this node's window, and a
// uid's check never waits there behind another's. Beside other sources the
// uplink gives this node less (its share of the uplink's checks) and may
// hold the channel until some are answered.
inline constexpr std::size_t uplink_window_bytes = 9 * 1024 * 1024;
// Those are the most: beside other sources the uplink reads less for this
// node, and once it stops reading the channel, what is written waits in
// the link's queue, in the order written, until the uplink reads again. So
// the window's bytes follow what the uplink takes (adaptive_window_t::
// untaken): once more than `uplink_untaken_bytes` is written and not yet
// taken by the link (one of the longest checks' messages, as counted here;
// a burst written faster than the link takes counts as well) they come down to
// what the uplink and the way there hold, at least
// `uplink_window_least_bytes`, and further checks past their uid's
// guaranteed part wait here in their uid's turn; they grow back while the
// link takes what it is given.
inline constexpr std::size_t uplink_untaken_bytes = lindle_check_cost_of(max_url_message_size);
// The least: a party with nothing at the uplink still has an ordinary
// check (a URL of 2 KiB) given from the reserve.
inline constexpr std::size_t uplink_window_least_bytes = 1024 * 1024;
// The link's queue for the channel below which it takes a frame (and the
// channel's send completes): dozens of ordinary checks' messages, a fifth
// of the longest one's, so that a check waits in it behind little of
// another party's, and the uplink sees the link stop taking soon.
inline constexpr std::size_t uplink_link_send_room = 64 * 1024;

inline constexpr vx::lindle::adaptive_window_limits_t uplink_window = [] {
  vx::lindle::adaptive_window_limits_t limits;
  limits.initial = uplink_window_initial;
  limits.ceiling = uplink_window_ceiling;
  limits.bytes = uplink_window_bytes;
  limits.least_bytes = uplink_window_least_bytes;
  limits.untaken_bytes = uplink_untaken_bytes;
  return limits;
}();

// The most this node's checks count at the uplink: one check alone,
// whatever its size, or the window's bytes and, past them, the reserve's
// for uids below their guaranteed part (lindle::window_turn).
inline constexpr std::size_t most_bytes_at_uplink =
    std::max(lindle_check_cost_of(max_lindle_check_bytes),
             uplink_window_bytes + vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.reserve);
// What the uplink lets one source have under way while it is the only
// source there: past its guaranteed part a source takes less of the room
// the more it holds, and less still beside others.
inline constexpr std::size_t most_one_source_holds_at_uplink =
    share::rule_t(lindle_check_share).most_one_party_holds();

static_assert(vx::lindle::window_limits_hold(uplink_window));
static_assert(most_bytes_at_uplink <= most_one_source_holds_at_uplink,
              "this node's checks at the uplink stay within what it lets one source alone have there");
static_assert(uplink_window_bytes >= 8 * lindle_check_cost_of(max_url_message_size),
              "a few checks of the longest URL fit the window");
static_assert(vx::lindle::window_shares(uplink_window_initial, uplink_window_bytes).checks.guaranteed >= 1 &&
                  vx::lindle::window_shares(uplink_window.floor, uplink_window_bytes).checks.guaranteed >= 1,
              "a party with nothing at the uplink finds room for a check at any window");
static_assert(vx::lindle::window_shares(uplink_window.floor, uplink_window_least_bytes).bytes.guaranteed >=
                  lindle_check_cost_of(2 * 1024),
              "a party with nothing at the uplink finds room for an ordinary check however far the bytes came down");
static_assert(uplink_window_least_bytes < uplink_window_bytes && uplink_untaken_bytes < uplink_window_least_bytes);
static_assert(uplink_link_send_room < uplink_untaken_bytes / 2,
              "the link stops taking while more than it holds is untaken, so the window's bytes come down");
static_assert(vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).checks.reserve /
                      vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).checks.guaranteed >=
                  128,
              "the reserve takes 128 parties to fill");
static_assert(vx::lindle::room_above_reserve_fits(uplink_window_ceiling, uplink_window_bytes,
                                                 lindle_check_cost_of(max_lindle_check_bytes)),
              "the largest check finds room in the uplink's window beside ordinary checks holding its whole reserve");
static_assert(vx::lindle::window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.guaranteed >=
                  lindle_check_cost_of(8 * 1024),
              "a party with nothing at the uplink finds room for an ordinary check");
static_assert(vx::lindle::window_turn(uplink_window.floor, uplink_window_bytes,
                                      {.party = 0, .node = 2 * uplink_window.floor},
                                      {.party = 0, .node = 2 * uplink_window.floor * lindle_check_cost_of(2 * 1024)},
                                      lindle_check_cost_of(max_lindle_check_bytes),
                                      2) == vx::lindle::window_turn_t::give,
              "the largest check of a uid with nothing there goes beside others once the window has its bytes, "
              "also past the window's checks");

}  // namespace vx::channel::url
