#include "io/local_client_stream.hpp"

#include <poll.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace vx::io {

namespace {

// What a buffer of this size holds beyond the part kept for free.
std::size_t beyond_keep(std::size_t size) { return size > read_buffer_keep ? size - read_buffer_keep : 0; }

std::exception_ptr hung_up() { return std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)); }

}  // namespace

local_client_stream_t::local_client_stream_t(socket_t&& socket) : length_prefixed_message_stream_t(std::move(socket)) {}

local_client_stream_t::~local_client_stream_t() {
  if (read_allowance_) {
    if (allowance_wait_) read_allowance_->cancel(*allowance_wait_);
    read_allowance_->leave(*share_);
  }
}

void local_client_stream_t::set_read_allowance(std::shared_ptr<read_allowance_t> allowance,
                                               const read_allowance_t::party_t& party) {
  read_allowance_ = std::move(allowance);
  party_ = party;
  share_ = read_allowance_->join(party);
  bound_reads();
}

void local_client_stream_t::set_message_deadlines(std::chrono::steady_clock::duration progress, std::size_t min_rate) {
  deadline_.emplace(get_executor(), progress, min_rate, [this](std::exception_ptr reason) {
    abort_message(std::move(reason));
  });
}

std::exception_ptr local_client_stream_t::on_message_length(std::size_t length) {
  if (deadline_) deadline_->on_length(length);
  if (!read_allowance_) return nullptr;
  const std::size_t beyond = beyond_keep(length);
  // More than one party may hold would never be read whole.
  if (beyond > read_allowance_->party_limit()) return too_big(length);
  read_allowance_->claim(*share_, beyond);
  return nullptr;
}

bool local_client_stream_t::may_grow(std::size_t from, std::size_t to) {
  const std::size_t more = beyond_keep(to) - beyond_keep(from);
  if (more == 0 || !read_allowance_ || std::exchange(allowance_granted_, false) ||
      read_allowance_->take(*share_, more))
    return true;
  wait_for_allowance(more);
  return false;
}

void local_client_stream_t::on_bytes_read() {
  if (deadline_) deadline_->on_bytes();
}

void local_client_stream_t::on_receive_end() {
  if (deadline_) deadline_->end();
}

// The last message is done with: what it held goes back.
void local_client_stream_t::on_message_released() {
  allowance_granted_ = false;
  if (read_allowance_) read_allowance_->give_back(*share_);
}

void local_client_stream_t::wait_for_allowance(std::size_t bytes) {
  const auto bound = read_allowance_->party_bound(*share_, bytes);
  if (bound != read_allowance_t::party_bound_t::none) on_party_bound(bound, read_allowance_->held_by(*party_));
  if (deadline_) {
    // A client already gone goes at once; a later hangup is looked for now
    // and then.
    if (peer_gone()) return fail_held_message(hung_up());
    watch_hangup();
    deadline_->pause();
  }
  allowance_wait_ = read_allowance_->wait(*share_, bytes, [this] {
    // The position is gone with the call; the retry comes in a later turn.
    allowance_wait_.reset();
    allowance_granted_ = true;
    // The wait is over now, not when the retry runs: a deadline that comes
    // in between must not count the wait.
    if (deadline_) deadline_->resume();
    boost::asio::post(get_executor(), wrap([this] {
      if (receiving()) resume_read();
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

void local_client_stream_t::abort_message(std::exception_ptr error) {
  if (allowance_wait_) {
    read_allowance_->cancel(*allowance_wait_);
    allowance_wait_.reset();
    return fail_held_message(std::move(error));
  }
  abort_read(std::move(error));
}

}  // namespace vx::io
