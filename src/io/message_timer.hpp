#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_deadline.hpp"

namespace vx::io {

// Holds the message under way on a stream to its deadlines
// (message_deadline_t): `late` is called with the reason once one has passed
// while the message is neither paused nor done, and the stream then ends its
// receive. One timer wait at a time, moved on lazily: progress costs a clock
// reading, not a timer operation.
class message_timer_t : public util::callback_wrapper_t {
public:
  using clock_t = message_deadline_t::clock_t;
  // May end the stream's receive, and so destroy the timer's owner.
  using late_t = std::function<void(std::exception_ptr reason)>;

  message_timer_t(const boost::asio::any_io_executor& executor, clock_t::duration progress, std::size_t min_rate,
                  late_t late);

  const message_deadline_t& deadline() const noexcept { return deadline_; }

  void on_length(std::size_t length) { deadline_.on_length(length); }
  // Bytes of the message arrived; the first starts it.
  void on_bytes();
  // The stream holds the message back itself (it waits for room), and lets
  // it go on: the time between counts for neither deadline.
  void pause();
  void resume();
  void end() { deadline_.end(); }

private:
  void arm();
  void on_timer(const boost::system::error_code& ec);

  message_deadline_t deadline_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  late_t late_;
};

}  // namespace vx::io
