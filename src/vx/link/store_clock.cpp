/*
 * Ties the store's clock to one event loop: now() and the timers it makes both go by
 * std::chrono::steady_clock, so an expiry computed from one fits the other, and the io_context
 * must outlive the clock and its timers.
 */
#include "vx/link/store_clock.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace vx::link {

namespace {

class steady_timer_t final : public store_clock_t::timer_t {
public:
  explicit steady_timer_t(boost::asio::io_context& io_context) : timer_(io_context) {}

  void wait_until(store_clock_t::time_point expiry, store_clock_t::handler_t handler) override {
    // Moving the expiry cancels a wait still pending on this timer, whose handler then gets an
    // error.
    timer_.expires_at(expiry);
    timer_.async_wait(std::move(handler));
  }

private:
  boost::asio::steady_timer timer_;
};

class steady_clock_t final : public store_clock_t {
public:
  explicit steady_clock_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<timer_t> make_timer() override { return std::make_unique<steady_timer_t>(io_context_); }

private:
  boost::asio::io_context& io_context_;
};

}  // namespace

std::shared_ptr<store_clock_t> make_steady_store_clock(boost::asio::io_context& io_context) {
  return std::make_shared<steady_clock_t>(io_context);
}

}  // namespace vx::link
