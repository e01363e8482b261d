#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace vx::link {

// Time and waits as the link store sees them. The daemon uses the steady
// clock; a test puts in a clock that it moves by hand, so that idle limits
// of half a minute are checked without waiting for them.
class store_clock_t {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using handler_t = std::function<void(const boost::system::error_code&)>;

  // One wait at a time. Destroying the timer abandons its wait: the handler
  // may still run with an error, so it must be guarded by its owner.
  class timer_t {
  public:
    virtual ~timer_t() = default;
    // The handler runs from the event loop, never inside this call.
    virtual void wait_until(time_point expiry, handler_t handler) = 0;
  };

  virtual ~store_clock_t() = default;
  virtual time_point now() const = 0;
  virtual std::unique_ptr<timer_t> make_timer() = 0;
};

// std::chrono::steady_clock and Boost.Asio's steady timers on the event loop.
std::shared_ptr<store_clock_t> make_steady_store_clock(boost::asio::io_context& io_context);

}  // namespace vx::link
