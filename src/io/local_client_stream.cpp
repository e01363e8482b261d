#include "io/local_client_stream.hpp"

#include <poll.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace vx::io {

namespace {

std::exception_ptr hung_up() { return std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)); }

}  // namespace

local_client_stream_t::local_client_stream_t(socket_t&& socket) : length_prefixed_message_stream_t(std::move(socket)) {}

local_client_stream_t::~local_client_stream_t() {
  if (read_allowance_) {
    if (allowance_wait_) read_allowance_->cancel(*allowance_wait_);
    read_allowance_->leave(*share_);
  }
}

void local_client_stream_t::set_read_allowance(std::shared_ptr<read_allowance_t> allowance) {
  read_allowance_ = std::move(allowance);
  share_ = read_allowance_->join();
  bound_reads();
}

void local_client_stream_t::set_progress_timeout(std::chrono::steady_clock::duration timeout) {
  progress_timeout_ = timeout;
  progress_timer_.emplace(next_layer().get_executor());
}

std::exception_ptr local_client_stream_t::on_message_length(std::size_t length) {
  if (!read_allowance_) return nullptr;
  const std::size_t beyond = beyond_keep(length);
  if (beyond > read_allowance_->limit()) return too_big(length);
  read_allowance_->claim(*share_, beyond);
  return nullptr;
}

bool local_client_stream_t::may_grow(std::size_t more) {
  if (!read_allowance_ || std::exchange(allowance_granted_, false) || read_allowance_->take(*share_, more)) return true;
  wait_for_allowance(more);
  return false;
}

void local_client_stream_t::on_bytes_read() {
  if (!progress_timer_) return;
  message_under_way_ = true;
  note_progress();
}

void local_client_stream_t::on_receive_end() { message_under_way_ = false; }

// The last message is done with: what it held goes back.
void local_client_stream_t::on_message_released() {
  allowance_granted_ = false;
  if (read_allowance_) read_allowance_->give_back(*share_);
}

void local_client_stream_t::wait_for_allowance(std::size_t bytes) {
  if (progress_timer_) {
    // A client already gone goes at once; a later hangup is looked for now
    // and then.
    if (peer_gone()) return fail_held_message(hung_up());
    watch_hangup();
  }
  allowance_wait_ = read_allowance_->wait(*share_, bytes, [this] {
    // The position is gone with the call; the retry comes in a later turn.
    allowance_wait_.reset();
    allowance_granted_ = true;
    // The wait is over now, not when the retry runs: a progress deadline
    // that comes in between must not count the wait.
    last_progress_ = std::chrono::steady_clock::now();
    boost::asio::post(get_executor(), wrap([this] {
      if (!receiving()) return;
      if (progress_timer_) note_progress();
      resume_read();
    }));
  });
}

bool local_client_stream_t::peer_gone() {
  pollfd state{next_layer().native_handle(), 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// Looks for the socket's hangup now and then while it is not read from. Not
// by a wait on the socket: while one is pending, Asio starts no read at once,
// and a read begun once the allowance comes would then wait for bytes that
// arrived long before.
void local_client_stream_t::watch_hangup() {
  if (!hangup_timer_) hangup_timer_.emplace(get_executor());
  hangup_timer_->expires_after(hangup_poll_interval);
  hangup_timer_->async_wait(wrap([this](const boost::system::error_code& ec) {
    if (ec || !allowance_wait_ || !receiving()) return;
    if (peer_gone()) return abort_message(hung_up());
    watch_hangup();
  }));
}

void local_client_stream_t::note_progress() {
  last_progress_ = std::chrono::steady_clock::now();
  if (!progress_armed_) arm_progress_timer(last_progress_ + progress_timeout_);
}

// One wait at a time, moved on lazily: progress costs a clock reading, not a timer operation.
void local_client_stream_t::arm_progress_timer(std::chrono::steady_clock::time_point due) {
  progress_armed_ = true;
  progress_timer_->expires_at(due);
  progress_timer_->async_wait(wrap([this](const boost::system::error_code& ec) { on_progress_timer(ec); }));
}

void local_client_stream_t::on_progress_timer(const boost::system::error_code& ec) {
  progress_armed_ = false;
  // Between messages, or paused while the allowance has nothing to spare.
  if (ec || !message_under_way_ || !receiving() || allowance_wait_) return;
  const auto due = last_progress_ + progress_timeout_;
  if (std::chrono::steady_clock::now() < due) return arm_progress_timer(due);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(progress_timeout_).count();
  abort_message(std::make_exception_ptr(
      std::runtime_error("Message not completed: no byte of it arrived for " + std::to_string(ms) + " ms")));
}

void local_client_stream_t::abort_message(std::exception_ptr error) {
  if (allowance_wait_) {
    read_allowance_->cancel(*allowance_wait_);
    allowance_wait_.reset();
    return fail_held_message(std::move(error));
  }
  abort_read(std::move(error));
}

}  // namespace vx::io
