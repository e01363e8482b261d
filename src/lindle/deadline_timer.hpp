#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "io/callback_wrapper.hpp"

namespace vx::lindle {

// The one timer that runs while checks wait for their answers, armed for the
// oldest one's deadline. Calls `on_due` when the current arming runs out; an
// expiry already on its way when the timer was cancelled or armed again is
// stale and does nothing.
class deadline_timer_t : public util::callback_wrapper_t {
public:
  using time_point_t = std::chrono::steady_clock::time_point;

  // `what` names the timer in the error a failed wait throws.
  deadline_timer_t(boost::asio::io_context& io, std::string what, std::function<void()> on_due)
      : timer_(io), what_(std::move(what)), on_due_(std::move(on_due))
  {
  }

  bool armed() const { return armed_; }

  void arm(time_point_t due)
  {
    const std::uint64_t generation = ++generation_;
    armed_ = true;
    due_ = due;
    timer_.expires_at(due);
    timer_.async_wait(wrap([this, generation](const boost::system::error_code& ec) { on_timer(ec, generation); }));
  }

  // Runs out by `due` at the latest: armed for it unless armed already for
  // an earlier time.
  void arm_by(time_point_t due)
  {
    if (!armed_ || due < due_) arm(due);
  }

  void cancel()
  {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

private:
  void on_timer(const boost::system::error_code& ec, std::uint64_t generation)
  {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) throw boost::system::system_error(ec, what_);
    if (generation != generation_) return;
    armed_ = false;
    on_due_();
  }

  boost::asio::steady_timer timer_;
  const std::string what_;
  const std::function<void()> on_due_;
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  time_point_t due_;
};

}  // namespace vx::lindle
