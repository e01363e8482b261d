#include "io/message_timer.hpp"

#include <utility>

namespace vx::io {

message_timer_t::message_timer_t(const boost::asio::any_io_executor& executor, clock_t::duration progress,
                                 std::size_t min_rate, late_t late)
    : deadline_(progress, min_rate), timer_(executor), late_(std::move(late)) {}

void message_timer_t::on_bytes() {
  deadline_.on_bytes(clock_t::now());
  if (!armed_) arm();
}

void message_timer_t::pause() { deadline_.pause(clock_t::now()); }

void message_timer_t::resume() {
  deadline_.resume(clock_t::now());
  if (!armed_) arm();
}

void message_timer_t::arm() {
  const auto due = deadline_.due();
  if (!due) return;
  armed_ = true;
  timer_.expires_at(*due);
  timer_.async_wait(wrap([this](const boost::system::error_code& ec) { on_timer(ec); }));
}

void message_timer_t::on_timer(const boost::system::error_code& ec) {
  armed_ = false;
  // Between messages or paused, the next bytes or resume() arm it again.
  if (ec) return;
  const auto verdict = deadline_.verdict(clock_t::now());
  if (verdict == message_deadline_t::verdict_t::on_time) return arm();
  // The last thing done here: the call may destroy the timer.
  late_(late_message_error(deadline_, verdict));
}

}  // namespace vx::io
