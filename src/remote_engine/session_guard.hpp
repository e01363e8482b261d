#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "remote_engine/engine.hpp"

namespace vx::remote_engine {

// Holds one session of an engine that may be destroyed first: it closes the
// session when it goes, unless the engine is gone by then.
class session_guard_t {
public:
  // Opens the session; what open_session throws passes on.
  session_guard_t(engine_t& engine, const engine_t::environment_t& environment, callbacks_t& callbacks,
                  std::optional<std::int32_t> priority, scan_info_handler_t& info_handler,
                  std::shared_ptr<io::send_account_t> account = nullptr);
  ~session_guard_t();

  session_guard_t(const session_guard_t&) = delete;
  session_guard_t& operator=(const session_guard_t&) = delete;

  engine_t::session_t session() const { return session_; }

private:
  // Bound to the engine's alive flag.
  std::function<void()> close_;
  engine_t::session_t session_;
};

}  // namespace vx::remote_engine
