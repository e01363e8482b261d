/*
 * Starts a one-shot steady timer whose expiry is clamped to the clock's range and whose handler
 * runs the given function.
 */
#include "dns/client/timer.hpp"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zt::dns::client {

std::shared_ptr<boost::asio::steady_timer> start_timer(boost::asio::io_context& io, unsigned long seconds,
                                                       std::function<void()> fn) {
  using clock = boost::asio::steady_timer::clock_type;
  auto timer = std::make_shared<boost::asio::steady_timer>(io);
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count();
  // Adding more than the room left would overflow the time point. With 64-bit nanoseconds the room
  // is at most about 9.2 billion seconds, so 10 billion waits until the clock's maximum instead.
  if (seconds >= static_cast<unsigned long>(room))
    timer->expires_at(clock::time_point::max());
  else
    timer->expires_at(now + std::chrono::seconds(seconds));
  timer->async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) throw boost::system::system_error(ec);
    fn();
  });
  return timer;
}

}  // namespace zt::dns::client
