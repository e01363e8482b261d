#pragma once

#include "io/message_dumper.hpp"

namespace vx::remote_engine {

// How the engine codecs' "-->"/"<--" traces show the scan engine's messages:
// file data, memory images and the ENGINE channel's Data as their sizes,
// paths and names as readable text. Each codec has its own instance, built
// before main and never changed.

// The Quillon client codec: also the sparse-file scan ids, which hold the aux
// file's path there.
const io::message_dumper_t& ql_client_trace();
// The two ENGINE channel codecs: the scan ids are aux ids there, shown in
// hexadecimal.
const io::message_dumper_t& engine_uplink_trace();
const io::message_dumper_t& engine_client_trace();
// The Quillon adaptor's codec: only the scan reports' logs and paths.
const io::message_dumper_t& ql_adaptor_trace();

}  // namespace vx::remote_engine
