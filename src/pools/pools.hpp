#pragma once

#include <array>
#include <cstddef>

#include "io/local_client_share.hpp"
#include "io/local_clients.hpp"
#include "io/read_allowance.hpp"
#include "lindle/lindle_window.hpp"
#include "lindle/window_turn.hpp"
#include "share/rule.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/file/interest_room.hpp"
#include "vx/channel/url/lindle_share.hpp"
#include "vx/channel/url/uplink.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/output_meter.hpp"
#include "vx/link/peer_bytes.hpp"
#include "vx/link/peer_channels.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::pools {

// What a full pool gives past its bound: nothing, or, for the checks and
// the bytes of a window in front of a service (lindle::window_turn), one
// check more to each party with nothing there, and the bytes' reserve once
// more to checks that keep their party within its guaranteed part; or, for
// what is counted as it comes and never refused (output), the party at its
// even part reads no more.
enum class past_full_t { nothing, window_checks, window_bytes, holds_reading };

// One pool that peers or local clients share: what it counts, whom work
// counts for, until when, and its limits by the one share rule. Some pools
// follow the soft descriptor limit; the others ignore it.
struct pool_t {
  const char* name;
  const char* unit;
  const char* party;
  const char* counted_until;
  share::limits_t (*limits)(std::size_t descriptor_limit);
  past_full_t past_full = past_full_t::nothing;
};

// Every pool of the node. What is not here is not shared by party: the
// bounds of one link, one key, one connection.
inline constexpr std::array<pool_t, 21> pools{{
    {"handshakes under way", "connections", "source", "the handshake ends",
     [](std::size_t) { return link::handshake_share; }},
    {"accepted links", "links", "source", "the link closes", [](std::size_t) { return link::accepted_link_share; }},
    {"peers' descriptors", "descriptors", "source, or a link this node opened",
     "the handshake ends, the link closes, the aux file is removed",
     [](std::size_t limit) { return link::peer_descriptor_share(limit); }},
    {"peers' channels", "channels", "source, or a link this node opened", "the channel closes",
     [](std::size_t) { return link::peer_channel_share; }},
    {"peers' message bytes", "bytes", "source, or a link this node opened",
     "the user takes the message, the peer's window is used, or the channel closes",
     [](std::size_t) { return link::peer_message_share; }},
    {"peers' output bytes", "bytes", "source", "the peer has read them, or its connection ends",
     [](std::size_t) { return link::peer_output_share; }, past_full_t::holds_reading},
    {"engine sessions", "sessions", "source", "the session ends on the local engine",
     [](std::size_t) { return channel::engine::engine_session_share; }},
    {"aux sessions", "open aux files", "source", "the aux file is removed",
     [](std::size_t limit) { return channel::engine::aux_session_share_at(limit); }},
    {"aux bytes", "bytes on disk", "source", "the aux file is removed",
     [](std::size_t) { return channel::engine::aux_byte_share; }},
    {"bytes for the local engine", "bytes", "source", "the engine connection has written them",
     [](std::size_t) { return channel::engine::engine_queue_share; }},
    {"peers' URL checks", "bytes", "source", "the answer goes back, or the check fails",
     [](std::size_t) { return channel::url::lindle_check_share; }},
    {"URL checks in Lindle's hands", "checks", "source", "Lindle answers, or the check fails",
     [](std::size_t) { return lindle::window_shares(lindle::lindle_window_ceiling, lindle::lindle_window_bytes).checks; },
     past_full_t::window_checks},
    {"URL check bytes in Lindle's hands", "bytes", "source", "Lindle answers, or the check fails",
     [](std::size_t) { return lindle::window_shares(lindle::lindle_window_ceiling, lindle::lindle_window_bytes).bytes; },
     past_full_t::window_bytes},
    {"URL checks waiting for the uplink", "bytes", "uid", "the link takes them, or they fail",
     [](std::size_t) { return channel::url::uplink_t::waiting_check_share; }},
    {"URL checks at the uplink", "checks", "uid", "the uplink answers",
     [](std::size_t) {
       return lindle::window_shares(channel::url::uplink_window_ceiling, channel::url::uplink_window_bytes)
           .checks;
     },
     past_full_t::window_checks},
    {"URL check bytes at the uplink", "bytes", "uid", "the uplink answers",
     [](std::size_t) {
       return lindle::window_shares(channel::url::uplink_window_ceiling, channel::url::uplink_window_bytes)
           .bytes;
     },
     past_full_t::window_bytes},
    {"files peers have scanned", "files", "source", "the file's answer, cancel or deadline",
     [](std::size_t) { return channel::file::peer_interest_share; }},
    {"files local clients have scanned", "files", "uid", "the file's answer, cancel or deadline",
     [](std::size_t) { return channel::file::local_interest_share; }},
    {"a local socket's client slots", "connections", "uid", "the connection closes",
     [](std::size_t) { return io::local_client_share(io::max_local_clients); }},
    {"local clients' descriptors", "connections", "uid", "the connection closes",
     [](std::size_t limit) { return io::local_client_share(io::local_client_descriptor_part(limit)); }},
    {"local messages under way", "bytes", "uid", "the message is read whole",
     [](std::size_t) {
       return io::read_allowance_share(io::max_local_partial_messages, io::max_local_party_partial_messages);
     }},
}};

}  // namespace vx::pools
