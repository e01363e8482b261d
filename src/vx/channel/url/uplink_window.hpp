#pragma once

#include <cstddef>

#include "io/send_account.hpp"
#include "lindle/adaptive_window.hpp"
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

// What one local party may have of a window of `checks` and `bytes` at the
// uplink: checks may be slow there (a Lindle that takes long over some
// URLs), and a party holding every place would keep every other's checks
// waiting until its own are answered. The last eighth of the checks and
// three eighths of the bytes are only for parties that hold less than a
// hundred and twenty-eighth of that reserve (one check at least, an
// ordinary check's bytes), so it takes 128 parties to fill them. Past that
// a party takes from the rest as share::rule_t gives it, by what it holds.
struct uplink_window_shares_t {
  share::limits_t checks;
  share::limits_t bytes;
};

constexpr uplink_window_shares_t uplink_window_shares(std::size_t checks, std::size_t bytes)
{
  const std::size_t reserved_checks = checks / 8 > 0 ? checks / 8 : 1;
  const std::size_t guaranteed_checks = reserved_checks / 128 > 0 ? reserved_checks / 128 : 1;
  const std::size_t reserved_bytes = bytes * 3 / 8;
  return {.checks = {.node = checks, .party = checks, .guaranteed = guaranteed_checks, .reserve = reserved_checks},
          .bytes = {.node = bytes, .party = bytes, .guaranteed = reserved_bytes / 128, .reserve = reserved_bytes}};
}

// What the check whose party's turn it is does, in a window of
// `window_checks` and `window_bytes` where its party holds `checks` and
// `bytes` of what all hold.
enum class uplink_turn_t {
  // It is written now.
  write,
  // The window lacks the bytes for it: it keeps its turn and nothing is
  // written until answers make the room, so that other parties' smaller
  // checks never take that room first.
  wait_for_room,
  // The window holds all the checks it may: nothing is written until an
  // answer.
  window_full,
  // Its party holds its share of the window's checks, or of its bytes: it
  // lets its turn pass.
  pass_checks,
  pass_bytes,
};

// Pure. A party's share counts what it holds, not what it would hold with
// this check: a check up to the longest one is written in its party's turn
// once the window has room for it.
constexpr uplink_turn_t uplink_turn(std::size_t window_checks, std::size_t window_bytes, const share::holdings_t& checks,
                                    const share::holdings_t& bytes, std::size_t check_bytes)
{
  // One check goes alone whatever its size: none waits for room it can
  // never have.
  if (checks.node == 0) return uplink_turn_t::write;
  if (checks.node >= window_checks) return uplink_turn_t::window_full;
  if (bytes.node >= window_bytes) return uplink_turn_t::wait_for_room;
  const uplink_window_shares_t shares = uplink_window_shares(window_checks, window_bytes);
  if (share::rule_t(shares.checks).check(checks) != share::verdict_t::admit) return uplink_turn_t::pass_checks;
  if (share::rule_t(shares.bytes).check(bytes) != share::verdict_t::admit) return uplink_turn_t::pass_bytes;
  const std::size_t left = window_bytes - bytes.node;
  // A party past its guaranteed part leaves the reserve to those below theirs.
  const std::size_t room = bytes.party < shares.bytes.guaranteed ? left
                           : left > shares.bytes.reserve        ? left - shares.bytes.reserve
                                                                : 0;
  return check_bytes <= room ? uplink_turn_t::write : uplink_turn_t::wait_for_room;
}

static_assert(vx::lindle::window_limits_hold(uplink_window));
static_assert(uplink_window_bytes >= 8 * max_url_message_size, "a few of the longest checks fit the window");
static_assert(uplink_window_bytes <= max_lindle_source_bytes,
              "the window fits what the uplink lets this node's checks hold there");
static_assert(uplink_window_shares(uplink_window_initial, uplink_window_bytes).checks.guaranteed >= 1 &&
                  uplink_window_shares(uplink_window.floor, uplink_window_bytes).checks.guaranteed >= 1,
              "a party with nothing at the uplink finds room for a check at any window");
static_assert(uplink_window_shares(uplink_window_ceiling, uplink_window_bytes).checks.reserve >= 128 &&
                  uplink_window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.reserve >=
                      max_url_message_size,
              "the reserve takes 128 parties to fill, and holds the longest check");
static_assert(uplink_window_shares(uplink_window_ceiling, uplink_window_bytes).bytes.guaranteed >=
                  io::queued_message_cost(8 * 1024),
              "a party with nothing at the uplink finds room for an ordinary check");
static_assert(share::rule_t(uplink_window_shares(uplink_window_ceiling, uplink_window_bytes).checks)
                      .most_one_party_holds() >= uplink_window_ceiling * 7 / 16,
              "a party alone has nearly half the window's checks at the uplink at once");
static_assert(uplink_turn(uplink_window_initial, uplink_window_bytes, {.party = 0, .node = 1}, {.party = 0, .node = 64},
                          max_url_message_size) == uplink_turn_t::write,
              "the longest check of a party with nothing there goes beside others");

}  // namespace vx::channel::url
