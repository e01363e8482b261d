/*
 * Runs a handler once after a delay on an asio steady timer; a flag shared with each wait lets a
 * superseded completion, even one already queued, return without calling anything.
 */
#include "ssh/timer_impl.hpp"

#include <boost/system/system_error.hpp>

namespace zt::ssh::io {

timer_impl_t::~timer_impl_t() { cancel(); }

void timer_impl_t::cancel() {
  if (cancelled_) *cancelled_ = true;
  cancelled_.reset();
  if (timer_) timer_->cancel();
  handler_ = nullptr;
}

void timer_impl_t::start(std::chrono::milliseconds interval, std::function<void()> handler) {
  cancel();
  handler_ = std::move(handler);
  timer_ = std::make_unique<boost::asio::steady_timer>(io_context_, interval);
  auto cancelled = std::make_shared<bool>(false);
  cancelled_ = cancelled;
  timer_->async_wait([this, cancelled](const boost::system::error_code& error) {
    if (*cancelled) return;
    if (error) throw boost::system::system_error(error, "timer");
    *cancelled = true;
    cancelled_.reset();
    // Moved to a local first, so that the handler may restart or destroy this timer while it runs.
    auto handler = std::move(handler_);
    handler_ = nullptr;
    handler();
  });
}

}  // namespace zt::ssh::io
