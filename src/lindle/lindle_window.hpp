#pragma once

#include <cstddef>

#include "io/message_size.hpp"
#include "lindle/adaptive_window.hpp"
#include "lindle/window_turn.hpp"

namespace vx::lindle {

// How many checks Lindle is given at a time, written and not yet answered.
// The rest wait in the daemon, where they are taken by turns of party: a
// check that waits inside Lindle waits behind everything written before it,
// whoever sent it. The window follows Lindle's answers (adaptive_window_t):
// it grows while Lindle answers as fast as it does with a few checks, so it
// never caps what Lindle could answer, and shrinks once checks queue inside.

// Where it begins, once Lindle's least round trip is measured: it doubles
// from there while Lindle answers without queueing.
inline constexpr std::size_t lindle_window_initial = 16;
// The most it grows to, for memory and for the time to fail what Lindle
// holds (64 turns of lindle_fail_batch): a Lindle that takes 300 ms per
// check and works on any number at once still answers 200,000 a second,
// more than a node reads from its peers. What the checks hold is bounded by
// the sources' shares of the node's bytes in any case.
inline constexpr std::size_t lindle_window_ceiling = 65536;
// The bytes of the checks Lindle is given at a time: the ceiling's checks
// of real URLs (some hundred bytes each), or a dozen of the largest ones;
// half of what the sources' checks may hold in all (max_lindle_node_bytes).
inline constexpr std::size_t lindle_window_bytes = 16 * 1024 * 1024;

// Bytes of checks waiting to be written to Lindle before it counts as not
// reading and the connection is dropped, as for a local client: two messages
// of the largest size. The window keeps the checks written far below it.
inline constexpr std::size_t max_lindle_send_queue = 2 * io::max_message_size;

inline constexpr adaptive_window_limits_t lindle_window = [] {
  adaptive_window_limits_t limits;
  limits.initial = lindle_window_initial;
  limits.ceiling = lindle_window_ceiling;
  limits.bytes = lindle_window_bytes;
  // Its bytes never move: Lindle's connection is a local socket, read as
  // fast as Lindle reads it.
  limits.least_bytes = lindle_window_bytes;
  return limits;
}();

static_assert(window_limits_hold(lindle_window));
// What the window lets Lindle hold (its bytes and, past them, their reserve
// for checks that keep their party within its guaranteed part), and the
// largest check beside it, stays below the bound at which its connection
// fails every check.
static_assert(lindle_window_bytes + window_shares(lindle_window_ceiling, lindle_window_bytes).bytes.reserve +
                  io::max_message_size <=
              max_lindle_send_queue);
static_assert(lindle_window_bytes >= io::max_message_size / 64);

}  // namespace vx::lindle
