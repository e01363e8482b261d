/*
 * Passes itself to the client as its connection provider and forwards those requests to link_.
 */
#include "ql/ql_service.hpp"

#include <utility>

namespace vx::service {

ql_t::ql_t(boost::asio::io_context& io, const zt::VexaDConfig& config, vx::util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_period, std::size_t send_queue_limit)
    : config_(config),
      link_(io, orsad, &vx::util::orsad_t::get_ql, send_queue_limit),
      client_(std::make_unique<vx::ql::ql_t>(io, *this, idle_period)) {}

ql_t::~ql_t() = default;

// The switch is static, so a reload also changes tracing for a codec already running.
void ql_t::reload() { vx::ql::ipc_t::trace = config_.engine_debug_ipc(); }

void ql_t::get_ql_link(callback_t callback) { link_.get_link(std::move(callback)); }

}  // namespace vx::service
