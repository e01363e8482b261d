#pragma once

// A link-store clock that moves only when the test says so. Waits that come
// due are completed through the event loop, as a real timer's would be.

#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "vx/link/store_clock.hpp"

namespace vx::link::test {

class manual_store_clock_t final : public store_clock_t {
public:
  explicit manual_store_clock_t(boost::asio::io_context& io) : state_(std::make_shared<state_t>(io)) {}

  time_point now() const override { return state_->now; }

  std::unique_ptr<timer_t> make_timer() override { return std::make_unique<manual_timer_t>(state_); }

  // Moves time on and completes, posted, every wait that has come due.
  void advance(std::chrono::steady_clock::duration step) {
    state_->now += step;
    for (manual_timer_t* timer : state_->timers) {
      if (timer->handler_ && timer->expiry_ <= state_->now) timer->complete({});
    }
  }

  // Completes every outstanding wait with the error.
  void fail_waits(const boost::system::error_code& error) {
    for (manual_timer_t* timer : state_->timers) {
      if (timer->handler_) timer->complete(error);
    }
  }

  // Waits outstanding now.
  std::size_t waits() const {
    std::size_t count = 0;
    for (const manual_timer_t* timer : state_->timers) count += timer->handler_ ? 1 : 0;
    return count;
  }

private:
  class manual_timer_t;

  struct state_t {
    explicit state_t(boost::asio::io_context& io_context) : io(io_context) {}
    boost::asio::io_context& io;
    // Far from the epoch, so that "30 seconds before" is a valid time too.
    time_point now = time_point() + std::chrono::hours(1);
    std::set<manual_timer_t*> timers;
  };

  class manual_timer_t final : public timer_t {
  public:
    explicit manual_timer_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {
      state_->timers.insert(this);
    }
    // A destroyed timer's wait is dropped without a call: the owner's guard
    // would ignore it anyway.
    ~manual_timer_t() override { state_->timers.erase(this); }

    void wait_until(time_point expiry, handler_t handler) override {
      expiry_ = expiry;
      handler_ = std::move(handler);
      if (expiry_ <= state_->now) complete({});
    }

    void complete(const boost::system::error_code& error) {
      boost::asio::post(state_->io, [handler = std::exchange(handler_, nullptr), error] { handler(error); });
    }

    time_point expiry_;
    handler_t handler_;

  private:
    std::shared_ptr<state_t> state_;
  };

  std::shared_ptr<state_t> state_;
};

}  // namespace vx::link::test
