/*
 * Times one message at a time against two bounds: a gap without bytes, and a whole time counted
 * from its first byte. on_bytes() starts the clock, pause() and resume() take out the waits in
 * between, and end() readies it for the next message.
 */
#include "io/message_deadline.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vx::io {

namespace {

std::string millis(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

std::exception_ptr late_message_error(const message_deadline_t& deadline, message_deadline_t::verdict_t verdict) {
  if (verdict == message_deadline_t::verdict_t::stalled) {
    return std::make_exception_ptr(
        std::runtime_error("Message not completed: no byte of it arrived for " + millis(deadline.progress()) + " ms"));
  }
  // The length is unset while the message's length is not known yet.
  const std::string what =
      deadline.length() ? "Message of " + std::to_string(*deadline.length()) + " bytes" : std::string("Message");
  return std::make_exception_ptr(
      std::runtime_error(what + " not completed within " + millis(deadline.whole()) + " ms"));
}

void message_deadline_t::on_bytes(clock_t::time_point now) {
  if (!under_way_) {
    under_way_ = true;
    start_ = now;
  }
  last_progress_ = now;
}

void message_deadline_t::pause(clock_t::time_point now) {
  if (under_way_ && !paused_since_) paused_since_ = now;
}

void message_deadline_t::resume(clock_t::time_point now) {
  if (!paused_since_) return;
  // Moving the start by the wait keeps the time already used: begun at 0 s, paused at 10 and
  // resumed at 25, the message now starts at 15, again 10 s ago.
  start_ += now - *paused_since_;
  // The sender could not send while it waited: its pause starts now.
  last_progress_ = now;
  paused_since_.reset();
}

void message_deadline_t::end() {
  under_way_ = false;
  length_.reset();
  paused_since_.reset();
}

std::optional<message_deadline_t::clock_t::time_point> message_deadline_t::due() const {
  if (!under_way_ || paused_since_) return std::nullopt;
  return std::min(last_progress_ + progress_, start_ + whole());
}

message_deadline_t::verdict_t message_deadline_t::verdict(clock_t::time_point now) const {
  if (!under_way_ || paused_since_) return verdict_t::on_time;
  // The bounds are those of due() and inclusive, so a check made exactly then finds the message
  // late. When both have passed, stalled is reported.
  if (now >= last_progress_ + progress_) return verdict_t::stalled;
  if (now >= start_ + whole()) return verdict_t::too_slow;
  return verdict_t::on_time;
}

}  // namespace vx::io
