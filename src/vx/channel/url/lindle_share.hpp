#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "io/send_account.hpp"
#include "lindle/lindle.hpp"
#include "lindle/window_turn.hpp"
#include "share/rule.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

// The bytes of peers' checks that the serving node holds, as their sources
// share them (share::rule_t, one party per source): a check counts from the
// moment it is received until its answer is handed back to the peer, or it
// fails, whether it waits for Lindle's window, is held by Lindle or is being
// answered. A source past its share is not read until enough checks are
// answered: the node's memory for checks stays bounded whatever Lindle
// reads, and failing them all costs time in proportion to that bound.

// What one check may take in Lindle's wire form: the URL as it came, and
// each address as text, at most four times the bytes it took on the channel.
inline constexpr std::size_t max_lindle_check_bytes = 4 * max_url_message_size;

// What a check of `lindle_bytes` in Lindle's wire form counts for its
// source: those bytes and what keeping it costs beside them.
constexpr std::size_t lindle_check_cost_of(std::size_t lindle_bytes) { return io::queued_message_cost(lindle_bytes); }
// What a check counts for its source, its addresses as Lindle is given them.
std::size_t lindle_check_cost(const std::string& url, const zt::IPAddressList& addresses);
// The same for a check as the channel carries it, its addresses in network
// order (those neither 4 nor 16 bytes long are not passed on): the
// requesting side counts its checks at the uplink so.
std::size_t lindle_check_cost(const std::string& url,
                              const google::protobuf::RepeatedPtrField<std::string>& channel_addresses);

// What each source may always have under way beside a few others: a few of
// the largest checks, some 5,000 checks of real URLs. Beside more it is an
// even part of the reserve.
inline constexpr std::size_t lindle_source_guaranteed = 2 * 1024 * 1024;
// What one source may have under way at most.
inline constexpr std::size_t max_lindle_source_bytes = 16 * 1024 * 1024;
// What all sources may have under way together.
inline constexpr std::size_t max_lindle_node_bytes = 32 * 1024 * 1024;
// Of that, what only sources below their guaranteed part take.
inline constexpr std::size_t lindle_source_reserve = 8 * 1024 * 1024;

// The pool: each source is let in to its guaranteed part while the node has
// room, and past it takes the less of the room above the reserve the more
// it holds. A check in Lindle's hands cannot give way to another's, so the
// guaranteed parts shrink as sources come until all of them fit the reserve
// with room for one more: however many sources hold checks, each just
// within its part as it now is, a source with nothing under way finds room
// (what one took while fewer held stays until it is answered).
inline constexpr share::limits_t lindle_check_share{.node = max_lindle_node_bytes,
                                                     .party = max_lindle_source_bytes,
                                                     .guaranteed = lindle_source_guaranteed,
                                                     .reserve = lindle_source_reserve,
                                                     .guaranteed_fits_reserve = true};

// A source with nothing under way is let in to the largest check while the
// node has room for it, alone or beside a few others: no check ever waits
// for room it can never have (beside many, the largest waits for room above
// the reserve).
static_assert(share::rule_t(lindle_check_share).guaranteed(0) == lindle_source_guaranteed);
static_assert(share::rule_t(lindle_check_share).guaranteed(4) >= io::queued_message_cost(max_lindle_check_bytes));
// Of an ordinary check, beside a thousand.
static_assert(share::rule_t(lindle_check_share).guaranteed(1000) >= io::queued_message_cost(4 * 1024));
// Peers never reach the bound at which the Lindle client refuses checks.
static_assert(max_lindle_node_bytes + max_lindle_check_bytes < lindle::max_lindle_send_queue);
static_assert(lindle_source_reserve >= 2 * lindle_source_guaranteed);
static_assert(max_lindle_source_bytes <= max_lindle_node_bytes - lindle_source_reserve);
// Lindle's window fills from what the sources hold: all of it may be given
// to Lindle at once when it reads fast.
static_assert(lindle::lindle_window_bytes <= max_lindle_node_bytes);
static_assert(lindle::room_above_reserve_fits(lindle::lindle_window_ceiling, lindle::lindle_window_bytes,
                                             lindle_check_cost_of(max_lindle_check_bytes)),
              "the largest check finds room in Lindle's window beside ordinary checks holding its whole reserve");
// A held check waits for answers (share_waiters_t), never in another's place.
static_assert(!lindle_check_share.guaranteed_shrinks && !lindle_check_share.gives_way);
// One source alone leaves the next sources room above the reserve.
static_assert(share::rule_t(lindle_check_share).most_one_party_holds() <
              max_lindle_node_bytes - lindle_source_reserve - max_lindle_check_bytes);

}  // namespace vx::channel::url
