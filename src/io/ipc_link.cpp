#include "io/ipc_link.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace vx::io {

ipc_link_t::delegate_t::~delegate_t() = default;

ipc_link_t::ipc_link_t(delegate_t& delegate, std::unique_ptr<message_stream_t> stream)
    : delegate_(&delegate), stream_(std::move(stream)), total_(stream_->send_queue_total()) {
  recv_next();
  // Last: a link whose construction throws never runs its destructor, so it
  // must not be left among the total's members.
  if (total_) membership_ = total_->join(*this);
}

ipc_link_t::~ipc_link_t() {
  drop_queues();
  if (total_) total_->leave(membership_);
}

void ipc_link_t::send(serialized_message_t message, std::function<void()> on_sent) {
  send(std::move(message.data), message.size, std::move(on_sent));
}

void ipc_link_t::send(std::unique_ptr<std::uint8_t[]> data, std::uint32_t size, std::function<void()> on_sent) {
  // A failed link has nowhere to write; its owner is about to destroy it.
  if (!stream_ || over_limit_) return;
  const std::size_t limit = stream_->send_queue_limit();
  if (limit != 0 && size > limit - std::min(limit, waiting_bytes_)) {
    return give_up_not_reading(waiting_bytes_ + size, queue_bound_t::own, limit);
  }
  if (total_ && !total_->make_room(*this, size)) {
    return give_up_not_reading(waiting_bytes_, queue_bound_t::socket_total, total_->limit(), size);
  }
  waiting_bytes_ += size;
  queued_.push_back(entry_t{std::move(data), size, std::move(on_sent)});
  if (writing_ || write_due_) return;
  if (gather_turns_) return gather();
  in_flight_.swap(queued_);
  send_next();
}

void ipc_link_t::gather() {
  write_due_ = true;
  gathered_ = queued_.size();
  gather_turn_ = 0;
  boost::asio::post(stream_->get_executor(), wrap([this] { on_gather_turn(); }));
}

void ipc_link_t::on_gather_turn() {
  const std::size_t waiting = queued_.size();
  if (stream_ && waiting > gathered_ && waiting < gather_enough && ++gather_turn_ < gather_most_turns) {
    gathered_ = waiting;
    boost::asio::post(stream_->get_executor(), wrap([this] { on_gather_turn(); }));
    return;
  }
  write_due_ = false;
  if (writing_ || !stream_ || queued_.empty()) return;
  in_flight_.swap(queued_);
  send_next();
}

void ipc_link_t::recv_next() {
  // Given up from within the delegate.
  if (!stream_) return;
  stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer message) {
    on_received(std::move(error), message);
  }));
}

void ipc_link_t::on_received(std::exception_ptr error, boost::asio::const_buffer message) {
  if (error) return fail(std::move(error));
  const live_t here = live();
  delegate_->on_message(message.data(), static_cast<std::uint32_t>(message.size()));
  // The next receive reuses the stream's buffer, so it starts only now that
  // the delegate is done with this message; started from within the
  // handler, it takes a message the stream has already read in this turn.
  if (here) recv_next();
}

void ipc_link_t::send_next() {
  writing_ = true;
  std::list<boost::asio::const_buffer> buffers;
  for (const auto& entry : in_flight_) buffers.emplace_back(entry.data.get(), entry.size);
  stream_->send(std::move(buffers), wrap([this](std::exception_ptr error) { on_written(std::move(error)); }));
}

void ipc_link_t::on_written(std::exception_ptr error) {
  if (error) return fail(std::move(error));
  // Taken out first: a send from on_sent may make room by closing this link.
  std::list<entry_t> written;
  written.swap(in_flight_);
  for (const auto& entry : written) waiting_bytes_ -= entry.size;
  if (total_) {
    for (const auto& entry : written) total_->release(entry.size);
  }
  for (const auto& entry : written) {
    if (entry.on_sent) entry.on_sent();
  }
  writing_ = false;
  if (!stream_ || queued_.empty()) return;
  if (gather_turns_) return gather();
  in_flight_.swap(queued_);
  send_next();
}

// Closed to make room for others' answers: the bytes it holds go at once, and
// the owner learns of it in a later turn, as of any failure.
void ipc_link_t::close_for_total(std::size_t limit) {
  give_up_not_reading(waiting_bytes_, queue_bound_t::socket_total, limit);
}

// A client that lets this much pile up is not reading: it goes, rather than
// the daemon's memory. `more` is the message that did not fit, when it counts.
void ipc_link_t::give_up_not_reading(std::size_t bytes, queue_bound_t bound, std::size_t limit, std::size_t more) {
  std::string text = "Client does not read: " + std::to_string(bytes);
  if (bound == queue_bound_t::own) {
    text += " bytes would wait to be sent, above the limit of " + std::to_string(limit);
  } else {
    text += " bytes wait to be sent, the most of its socket's clients, which together would pass the limit of " +
            std::to_string(limit);
    if (more != 0) text += " with " + std::to_string(more) + " more";
  }
  give_up(std::move(text));
}

// What it holds is freed now; the delegate hears of it in a later turn.
void ipc_link_t::give_up(std::string text) {
  over_limit_ = true;
  auto executor = stream_->get_executor();
  drop_handlers();
  drop_queues();
  boost::asio::post(executor, wrap([this, text = std::move(text)] {
    fail(std::make_exception_ptr(std::runtime_error(text)));
  }));
}

// The stream goes first so that no write still points into the entries.
void ipc_link_t::drop_queues() {
  stream_.reset();
  in_flight_.clear();
  queued_.clear();
  if (total_) total_->release(waiting_bytes_);
  waiting_bytes_ = 0;
}

void ipc_link_t::fail(std::exception_ptr error) {
  drop_handlers();
  drop_queues();
  delegate_->on_error(std::move(error));
}

}  // namespace vx::io
