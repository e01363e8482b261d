#pragma once

#include <cstddef>

#include "io/message_size.hpp"

namespace vx::lindle {

// How many checks Lindle is given at a time, written and not yet answered.
// The rest wait in the daemon, where they are taken by turns of party: a
// check that waits inside Lindle waits behind everything written before it,
// whoever sent it. Enough to keep Lindle busy (a Lindle that takes a second
// per check and works on them together still answers 1,024 a second), few
// enough that one answering 850 a second holds a check 1.2 s at most.
inline constexpr std::size_t lindle_window_checks = 1024;
// The bytes of the checks Lindle is given at a time: some hundred bytes a
// check at most for real URLs, and still a few of the largest ones.
inline constexpr std::size_t lindle_window_bytes = 8 * 1024 * 1024;

// Bytes of checks waiting to be written to Lindle before it counts as not
// reading and the connection is dropped, as for a local client: two messages
// of the largest size. The window keeps the checks written far below it.
inline constexpr std::size_t max_lindle_send_queue = 2 * io::max_message_size;

// Whether one more check goes to Lindle now. Pure: the caller counts what
// Lindle holds.
struct lindle_window_t {
  std::size_t checks = lindle_window_checks;
  std::size_t bytes = lindle_window_bytes;

  constexpr bool admits(std::size_t held_checks, std::size_t held_bytes, std::size_t check_bytes) const
  {
    // One check always goes to a Lindle that holds none: no check waits for
    // room it can never have.
    if (held_checks == 0) return true;
    if (held_checks >= checks) return false;
    return held_bytes < bytes && check_bytes <= bytes - held_bytes;
  }
};

inline constexpr lindle_window_t lindle_window{};

// What the window lets Lindle hold, and the largest check beside it, stays
// below the bound at which its connection fails every check.
static_assert(lindle_window_bytes + io::max_message_size <= max_lindle_send_queue);
static_assert(lindle_window_checks >= 1 && lindle_window_bytes >= io::max_message_size / 64);

}  // namespace vx::lindle
