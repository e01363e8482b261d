#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "error.pb.h"
#include "lindle_client_ipc.pb.h"

namespace vx::adaptor::lindle {

// The code a local client gets for a failed check: EC_NO_LINDLE when no
// serving node could be reached (the uplink's channel provider failed, or
// there is no uplink), otherwise the code the failure maps to.
zt::ErrorCode failure_code(std::exception_ptr error);

// The answer to one check. On failure only the code. On success the
// categories of `categories` (a channel bit mask) restricted to `requested`
// unless that is 0, ascending, and the legal URL when it is not empty and
// the owner's-notice category is among them.
lq::UrlResult check_answer(std::exception_ptr error, std::uint32_t categories, const std::string& legal_url,
                           std::uint32_t requested);

}  // namespace vx::adaptor::lindle
