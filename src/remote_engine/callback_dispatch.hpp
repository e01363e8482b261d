#pragma once

#include <functional>

#include "remote_engine.pb.h"
#include "remote_engine/callbacks.hpp"

namespace vx::remote_engine {

// Whether a session's set serves the callback kind `kind` (the Callback
// member's number, which is also the flag's).
bool declares(const zt::SupportedCallbacks& supported, int kind);

// Calls the operation of the callback's member with the member's fields and
// a continuation that builds the CallbackResult (return value, and the answer
// member of the same number where the kind has one) and hands it to `answer`.
// Throws "Unknown callback: " and the callback's text for one without a member.
void dispatch_callback(callbacks_t& callbacks, const zt::Callback& callback,
                       const std::function<void(zt::CallbackResult)>& answer);

}  // namespace vx::remote_engine
