#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vx/channel/channel_properties.hpp"
#include "vx/channel/engine/protocol.pb.h"

namespace vx::channel::engine {

// The ENGINE channel's type on node links: "engine@" and the extension
// domain, version 3.2.
const channel_type_t& channel_type();

// One received frame parsed whole, required fields of every nested message
// included; raises vx::io::protobuf_parse_error_t when it does not parse. A
// message with no kind parses.
ClientMessage parse_client_message(const void* data, std::uint32_t size);
UplinkMessage parse_uplink_message(const void* data, std::uint32_t size);

// An aux id as log lines and errors show it on both ends: two upper-case
// hexadecimal digits per byte, in stored order; an id of a peer's choosing
// longer than half of util::max_logged_text is cut with its full size shown,
// as printable() cuts.
std::string aux_id_text(std::string_view id);

}  // namespace vx::channel::engine
