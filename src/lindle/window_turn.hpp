#pragma once

#include <algorithm>
#include <cstddef>

#include "share/rule.hpp"

namespace vx::lindle {

// What one party may have of a window of `checks` and `bytes` in front of a
// service (Lindle, an uplink): checks may be slow there (a Lindle that takes
// long over some URLs), and a party holding every place would keep every
// other's checks waiting until its own are answered. The last eighth of the
// checks (two at least) and three eighths of the bytes are only for checks
// that keep their party within a hundred and twenty-eighth of that reserve
// (two checks at least, an ordinary check's bytes), so it takes 128 parties
// to fill them (from 2,048 checks on: fewer in a smaller window). Such
// checks are also given past the window's checks, which another party may
// hold: a party that comes while one holds all of a small window with checks
// the service takes long over still has two at a time. Past that part a
// party takes from the rest as share::rule_t gives it, by what it holds.
struct window_shares_t {
  share::limits_t checks;
  share::limits_t bytes;
};

// The fewest checks of a party's guaranteed part, in a window that has
// them (a window of one has one).
inline constexpr std::size_t least_guaranteed_checks = 2;

constexpr window_shares_t window_shares(std::size_t checks, std::size_t bytes)
{
  const std::size_t least = std::clamp(checks, std::size_t{1}, least_guaranteed_checks);
  const std::size_t reserved_checks = std::max(checks / 8, least);
  const std::size_t guaranteed_checks = std::max(reserved_checks / 128, least);
  const std::size_t reserved_bytes = bytes * 3 / 8;
  return {.checks = {.node = checks, .party = checks, .guaranteed = guaranteed_checks, .reserve = reserved_checks},
          .bytes = {.node = bytes, .party = bytes, .guaranteed = reserved_bytes / 128, .reserve = reserved_bytes}};
}

// Pure. Whether a check of `check_bytes` past its party's guaranteed part,
// which only the room above the bytes' reserve takes, finds that room in a
// window of `window_checks` and `window_bytes` while checks that keep their
// party within its guaranteed part hold the whole reserve: while it keeps
// its turn they are given from the reserve only, and checks past their
// party's guaranteed part not at all, so the room answers make is its own.
constexpr bool room_above_reserve_fits(std::size_t window_checks, std::size_t window_bytes, std::size_t check_bytes)
{
  const std::size_t reserve = window_shares(window_checks, window_bytes).bytes.reserve;
  return window_bytes >= 2 * reserve && window_bytes - 2 * reserve >= check_bytes;
}

// What the check whose party's turn it is does, in a window of
// `window_checks` and `window_bytes` where its party holds `checks` and
// `bytes` of what all hold.
enum class window_turn_t {
  // It is given now.
  give,
  // The window lacks the bytes for it: it keeps its turn, and no check that
  // takes its party past its guaranteed part is given until answers make
  // the room and it has been given, so that smaller checks never take that
  // room first (window_turns_t).
  wait_for_room,
  // The window holds all the checks it may for this party: it lets its
  // turn pass. Never for a party within its guaranteed part, weighed by the
  // bytes alone.
  window_full,
  // Its party holds its share of the window's checks, or of its bytes: it
  // lets its turn pass.
  pass_checks,
  pass_bytes,
};

// Pure. Whether a check of `check_bytes` keeps its party, which holds
// `checks` and `bytes` of a window of `window_checks` and `window_bytes`,
// within its guaranteed part: a check of a party below its part of the
// checks (two at least) does if its bytes keep it within that part of the
// bytes (an ordinary check's). Only such a check
// is given from the reserve, whatever another party's state, also while one
// keeps its turn for a check the window has no room for: each party takes
// little of it, and it takes 128 parties to fill it. A long check of a party
// with nothing there would take as much of it as a flood's, and a few of
// them would fill it.
constexpr bool keeps_within_guaranteed_part(std::size_t window_checks, std::size_t window_bytes, std::size_t checks,
                                            std::size_t bytes, std::size_t check_bytes)
{
  const window_shares_t shares = window_shares(window_checks, window_bytes);
  return checks < shares.checks.guaranteed && bytes <= shares.bytes.guaranteed &&
         check_bytes <= shares.bytes.guaranteed - bytes;
}

// Pure. Whether share::rule_t admits a party holding `held` of a pool of
// `limits`, the pool taken for one short of full if it is full.
constexpr bool shares_admit(const share::limits_t& limits, share::holdings_t held)
{
  if (held.node >= limits.node) held.node = limits.node - 1;
  return share::rule_t(limits).check(held) == share::verdict_t::admit;
}

// Pure. A party's share counts what it holds, not what it would hold with
// this check: a check up to the longest one is given in its party's turn
// once the window has room for it above the reserve. A check that keeps its
// party within its guaranteed part is given past the window's bytes, within
// their reserve on top of them, and past its checks, so that no party's
// ordinary checks wait for another's slow ones to drain: such a check is
// weighed by the bytes alone, never refused for the window's checks, and so
// is any check of a party with nothing there, so that its long check keeps
// its turn until the bytes come however many parties keep checks there.
// So the service holds at most the window's bytes and their reserve
// (or one check alone, whatever its size), and at most the window's checks
// and each party's guaranteed part more. A party alone (the one of
// `parties_waiting` that has checks waiting, and all that is there its own)
// may use the whole window: one that comes later has its checks given as
// said.
constexpr window_turn_t window_turn(std::size_t window_checks, std::size_t window_bytes, const share::holdings_t& checks,
                                    const share::holdings_t& bytes, std::size_t check_bytes,
                                    std::size_t parties_waiting)
{
  // One check goes alone whatever its size: none waits for room it can
  // never have.
  if (checks.node == 0) return window_turn_t::give;
  const window_shares_t shares = window_shares(window_checks, window_bytes);
  if (keeps_within_guaranteed_part(window_checks, window_bytes, checks.party, bytes.party, check_bytes)) {
    // Past the window's checks too, which others hold (the part is within
    // the window): a party within its guaranteed part, as one with nothing
    // there, is weighed by the bytes alone.
    const std::size_t bytes_room = window_bytes + shares.bytes.reserve;
    return bytes.node < bytes_room && check_bytes <= bytes_room - bytes.node ? window_turn_t::give
                                                                             : window_turn_t::wait_for_room;
  }
  if (checks.party > 0 && checks.node >= window_checks) return window_turn_t::window_full;
  const bool alone = parties_waiting == 1 && checks.party == checks.node;
  // The share is weighed once, before the room, as in a window with a
  // place left (a full one leaves each party its guaranteed part, and a
  // party with nothing there that): a party past it lets its turn pass, and
  // never keeps one that holds the others back.
  if (!alone) {
    if (!shares_admit(shares.checks, checks)) return window_turn_t::pass_checks;
    if (!shares_admit(shares.bytes, bytes)) return window_turn_t::pass_bytes;
  }
  if (bytes.node >= window_bytes) return window_turn_t::wait_for_room;
  const std::size_t left = window_bytes - bytes.node;
  if (alone) return check_bytes <= left ? window_turn_t::give : window_turn_t::wait_for_room;
  // A check that takes its party past its guaranteed part leaves the
  // reserve to those that keep theirs within it.
  const std::size_t room = left > shares.bytes.reserve ? left - shares.bytes.reserve : 0;
  return check_bytes <= room ? window_turn_t::give : window_turn_t::wait_for_room;
}

}  // namespace vx::lindle
