#pragma once

#include "vx/channel/channel_properties.hpp"

namespace vx::channel::url {

// The URL channel: "url@" and the extension domain that every node uses,
// protocol version 1.0.
extern const channel_type_t channel_type;

// Whether both codecs of the channel trace every message at Debug; set by the
// URL service from the configuration.
extern bool debug_ipc;

}  // namespace vx::channel::url
