#pragma once

#include <cstddef>

#include "io/send_account.hpp"
#include "lindle/lindle.hpp"
#include "vx/channel/link_share.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

// The bytes of peers' checks waiting to be written to Lindle, as the links
// share them (link_share_t). A link past its share is not read until
// Lindle has written enough: one peer that sends faster than Lindle reads
// fills its own share, never the connection that every peer's checks share.

// What one check may take in Lindle's wire form: the URL as it came, and
// each address as text, at most four times the bytes it took on the channel.
inline constexpr std::size_t max_lindle_check_bytes = 4 * max_url_message_size;

// What each link may always have waiting: a few of the largest checks.
inline constexpr std::size_t lindle_link_guaranteed = 2 * 1024 * 1024;
// What one link may have waiting at most.
inline constexpr std::size_t max_lindle_link_bytes = 16 * 1024 * 1024;
// What all links may have waiting together.
inline constexpr std::size_t max_lindle_node_bytes = 32 * 1024 * 1024;
// Of that, what only links below their guaranteed part take.
inline constexpr std::size_t lindle_link_reserve = 8 * 1024 * 1024;

// What a held channel keeps received and unread (beside the SSH window that
// stops the peer): two of the longest checks, so one always arrives whole,
// instead of the links' general allowance for a channel that is slow to read.
inline constexpr std::size_t held_channel_receive_limit = 2 * max_url_message_size;

inline constexpr share_limits_t lindle_share_limits{.node = max_lindle_node_bytes,
                                                            .link = max_lindle_link_bytes,
                                                            .guaranteed = lindle_link_guaranteed,
                                                            .reserve = lindle_link_reserve};

// A link with nothing waiting is always let in while the node has room for
// the check: no check ever waits for room it can never have.
static_assert(lindle_link_guaranteed >= io::queued_message_cost(max_lindle_check_bytes));
// Peers never reach the bound at which the connection fails every check.
static_assert(max_lindle_node_bytes + max_lindle_check_bytes < lindle::max_lindle_send_queue);
static_assert(lindle_link_reserve >= 2 * lindle_link_guaranteed);
static_assert(max_lindle_link_bytes <= max_lindle_node_bytes - lindle_link_reserve);

}  // namespace vx::channel::url
