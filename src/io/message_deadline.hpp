#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>

namespace vx::io {

// The time a message of `length` bytes may take from its first byte to its
// last: `progress`, the most a sender may pause, plus its length at
// `min_rate` bytes a second. A message sent at any slower pace ends by this
// time all the same.
constexpr std::chrono::steady_clock::duration whole_message_time(std::chrono::steady_clock::duration progress,
                                                                 std::size_t length, std::size_t min_rate) {
  // In microseconds: a 4 GiB length stays far from overflowing.
  const auto micros = (static_cast<unsigned long long>(length) * 1000000 + min_rate - 1) / min_rate;
  return progress + std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(micros));
}

static_assert(whole_message_time(std::chrono::seconds(30), 64 * 1024, 64 * 1024) == std::chrono::seconds(31));
static_assert(whole_message_time(std::chrono::seconds(30), 0, 64 * 1024) == std::chrono::seconds(30));

// When the message under way on a stream must end, whatever its pace: within
// `progress` of its last byte, and within whole_message_time of its first.
// Time spent waiting for the read allowance counts for neither, for then the
// daemon, not the sender, holds the message back. Pure: the caller passes
// the time of each event.
class message_deadline_t {
public:
  using clock_t = std::chrono::steady_clock;
  enum class verdict_t { on_time, stalled, too_slow };

  message_deadline_t(clock_t::duration progress, std::size_t min_rate) : progress_(progress), min_rate_(min_rate) {}

  bool under_way() const noexcept { return under_way_; }
  bool paused() const noexcept { return paused_since_.has_value(); }
  // Known once the message's header has arrived.
  std::optional<std::size_t> length() const noexcept { return length_; }
  clock_t::duration progress() const noexcept { return progress_; }
  // What the message may take in all, as far as its length is known.
  clock_t::duration whole() const { return whole_message_time(progress_, length_.value_or(0), min_rate_); }

  // Bytes arrived; the first of a message starts it.
  void on_bytes(clock_t::time_point now);
  void on_length(std::size_t length) { length_ = length; }
  // The message waits for the read allowance, and goes on.
  void pause(clock_t::time_point now);
  void resume(clock_t::time_point now);
  void end();

  // The earlier of the two deadlines; none while paused or between messages.
  std::optional<clock_t::time_point> due() const;
  verdict_t verdict(clock_t::time_point now) const;

private:
  clock_t::duration progress_;
  std::size_t min_rate_;
  bool under_way_ = false;
  std::optional<std::size_t> length_;
  clock_t::time_point last_progress_;
  // The message's first byte, moved on by the time it waited.
  clock_t::time_point start_;
  std::optional<clock_t::time_point> paused_since_;
};

// Why a message that missed its deadline ends: "Message not completed: no
// byte of it arrived for N ms", or "Message of N bytes not completed within
// M ms" ("Message not completed within M ms" while its length is still
// arriving).
std::exception_ptr late_message_error(const message_deadline_t& deadline, message_deadline_t::verdict_t verdict);

}  // namespace vx::io
