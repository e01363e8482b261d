#pragma once

#include <cstdint>

#include "ql_client_ipc.pb.h"
#include "remote_engine.pb.h"

namespace vx::adaptor::ql {

// The engine's scan options for a client's request: every option the request
// can carry is set, unset request fields with their defaults.
zt::ScanOptions make_scan_options(const ::ql::ScanFileRequest& request);

// The engine session priority of a client's priority: 1, 4 or 7.
std::int32_t to_priority(::ql::Priority priority);

}  // namespace vx::adaptor::ql
