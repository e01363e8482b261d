/*
 * Opens one connection to the engine on demand and closes it after an idle period. get_ipc asks
 * the provider for a stream, and on_link builds the codec on it and hands that to the waiting
 * handler. on_active and on_idle stop and start the timer; its expiry and a codec's failure both
 * end in disconnect.
 */
#include "ql/ql.hpp"

#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"

namespace vx::ql {

ql_t::link_provider_t::~link_provider_t() = default;

ql_t::ql_t(boost::asio::io_context& io, link_provider_t& provider, std::chrono::steady_clock::duration idle_period)
    : engine_t(io, "Quillon"),
      idle_period_(idle_period),
      idle_timer_(io),
      timer_gone_(std::make_shared<bool>(false)),
      provider_(provider) {}

ql_t::~ql_t() {
  codec_.reset();
  *timer_gone_ = true;
}

void ql_t::get_ipc(ipc_handler_t handler) {
  // Once the client is gone a stream that arrives is simply destroyed, which
  // closes that connection.
  provider_.get_ql_link(wrap([this, handler = std::move(handler)](std::exception_ptr error,
                                                                 std::unique_ptr<io::message_stream_t> stream) mutable {
    on_link(handler, std::move(error), std::move(stream));
  }));
}

void ql_t::on_link(ipc_handler_t& handler, std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
  if (error || !stream) {
    // Neither an error nor a stream counts as a failure too, so the handler never gets two nulls.
    if (!error) error = std::make_exception_ptr(std::runtime_error("Unexpected exception"));
    handler(std::move(error), nullptr);
    return;
  }
  codec_ = std::make_unique<ipc_t>(*this, *this, std::move(stream));
  // The sessions may have ended while the connection was being made; without this wait it could
  // stay open unused.
  if (idle_) arm_idle_timer();
  handler(nullptr, codec_.get());
}

void ql_t::on_active() {
  idle_ = false;
  disarm_idle_timer();
}

void ql_t::on_idle() {
  idle_ = true;
  arm_idle_timer();
}

void ql_t::arm_idle_timer() {
  *timer_gone_ = true;
  // expires_after saturates at the clock's largest value.
  idle_timer_.expires_after(idle_period_);
  // Each wait gets its own flag, because cancelling cannot recall a handler that is already
  // queued. That handler still holds the old flag, now true, and does nothing.
  timer_gone_ = std::make_shared<bool>(false);
  idle_timer_.async_wait([this, gone = timer_gone_](const boost::system::error_code& ec) {
    if (!*gone) on_idle_timer(ec);
  });
}

void ql_t::disarm_idle_timer() {
  idle_timer_.cancel();
  *timer_gone_ = true;
}

void ql_t::on_idle_timer(const boost::system::error_code& ec) {
  // A cancelled wait has its flag set before its handler runs, so the error seen here is not a
  // cancellation.
  if (ec) throw boost::system::system_error(ec, "Quillon: idle timer");
  if (!idle_) return;
  if (util::log_enabled(util::log_debug))
    util::log_sink(util::log_debug, "Quillon: idle state detected; disconnecting");
  disconnect(std::make_exception_ptr(std::runtime_error("Idle time limit reached")));
}

void ql_t::on_error(std::exception_ptr error) {
  if (util::log_enabled(util::log_error)) util::log_sink(util::log_error, "Quillon: " + util::exception_text(error));
  disconnect(std::move(error));
}

void ql_t::disconnect(std::exception_ptr error) {
  // Taken out first: the codec may be the caller, and its destruction closes
  // the connection without any callback.
  std::unique_ptr<ipc_t> codec = std::move(codec_);
  codec.reset();
  disarm_idle_timer();
  // Comes last, so that code it calls finds codec_ null and the timer disarmed.
  fail_all(std::move(error));
}

}  // namespace vx::ql
