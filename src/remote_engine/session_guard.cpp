/*
 * Ties an engine session's opening and closing to one object's lifetime.
 */
#include "remote_engine/session_guard.hpp"

#include <utility>

namespace vx::remote_engine {

// close_ is initialized before session_, as declared, and reads it through this only when called.
// If open_session throws, the destructor never runs, so nothing is closed.
session_guard_t::session_guard_t(engine_t& engine, const engine_t::environment_t& environment,
                                 callbacks_t& callbacks, std::optional<std::int32_t> priority,
                                 scan_info_handler_t& info_handler, std::shared_ptr<io::send_account_t> account)
    : close_(engine.wrap([&engine, this] { engine.close_session(session_); })),
      session_(engine.open_session(environment, callbacks, priority, info_handler, std::move(account))) {}

session_guard_t::~session_guard_t() { close_(); }

}  // namespace vx::remote_engine
