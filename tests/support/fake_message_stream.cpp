/*
 * An in-memory message stream whose peer is played by a script. Pushed messages and errors wait in
 * a queue, and a receive waits in pending_receive_; whichever comes second triggers
 * deliver_receive(). Sends are recorded and then completed at once or held until the script
 * completes them. Handlers are posted to the executor, never called from within the operation
 * itself.
 */
#include "fake_message_stream.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace vx::test {

void fake_message_stream_t::script_t::push_message(std::string bytes) { push(incoming_t{std::move(bytes), nullptr}); }

void fake_message_stream_t::script_t::push_error(std::exception_ptr error) {
  push(incoming_t{std::string(), std::move(error)});
}

void fake_message_stream_t::script_t::push(incoming_t incoming) {
  // Queued first in either case, so messages keep their order. Without a stream or a waiting
  // receive it stays for a later receive().
  incoming_.push_back(std::move(incoming));
  if (stream_ != nullptr && pending_receive_) stream_->deliver_receive();
}

// Receives and sends share one counter, compared before it is incremented: with operations_ at 2
// and n at 3, the next operation passes and the one after it fails.
void fake_message_stream_t::script_t::fail_operation(std::size_t n, std::exception_ptr error) {
  fail_at_ = n;
  fail_error_ = std::move(error);
}

// Affects later sends only; one already held still needs complete_send().
void fake_message_stream_t::script_t::hold_sends(bool hold) { hold_sends_ = hold; }

void fake_message_stream_t::script_t::complete_send(std::exception_ptr error) {
  if (stream_ == nullptr || !pending_send_) return;
  boost::asio::post(stream_->executor_,
                    stream_->wrap([handler = std::exchange(pending_send_, nullptr), error = std::move(error)] {
                      handler(error);
                    }));
}

fake_message_stream_t::fake_message_stream_t(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), script_(std::make_shared<script_t>()) {
  script_->stream_ = this;
}

// The script is shared and may outlive the stream. Clearing the pointer turns later pushes into
// plain queueing; waiting handlers are dropped uncalled.
fake_message_stream_t::~fake_message_stream_t() {
  script_->stream_ = nullptr;
  script_->pending_receive_ = nullptr;
  script_->pending_send_ = nullptr;
}

// True while an error is queued, even behind messages; false again once a receive has taken it.
bool fake_message_stream_t::ended() const {
  for (const auto& incoming : script_->incoming_)
    if (incoming.error) return true;
  return false;
}

bool fake_message_stream_t::fail_this_operation() {
  const bool fail = script_->fail_at_ && *script_->fail_at_ == script_->operations_;
  ++script_->operations_;
  script_->failed_ = script_->failed_ || fail;
  return fail;
}

void fake_message_stream_t::receive(receive_handler_t handler) {
  ++script_->receive_calls_;
  // A failure made here leaves the queue untouched for the next receive.
  if (fail_this_operation()) {
    boost::asio::post(executor_, wrap([handler = std::move(handler), error = script_->fail_error_] {
                        handler(error, boost::asio::const_buffer());
                      }));
    return;
  }
  script_->pending_receive_ = std::move(handler);
  if (!script_->incoming_.empty()) deliver_receive();
}

// Needs a queued entry and a waiting handler; both callers check this.
void fake_message_stream_t::deliver_receive() {
  auto incoming = std::move(script_->incoming_.front());
  script_->incoming_.pop_front();
  auto handler = std::exchange(script_->pending_receive_, nullptr);
  if (incoming.error) {
    boost::asio::post(executor_, wrap([handler = std::move(handler), error = std::move(incoming.error)] {
                        handler(error, boost::asio::const_buffer());
                      }));
    return;
  }
  // The handler gets only a view, so the bytes are kept in the stream until the next message
  // replaces them.
  current_ = std::move(incoming.bytes);
  boost::asio::post(executor_, wrap([this, handler = std::move(handler)] {
                      handler(nullptr, boost::asio::const_buffer(current_.data(), current_.size()));
                    }));
}

void fake_message_stream_t::send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) {
  // Each send gets its own entry, one string per buffer, copied before the outcome is decided;
  // failed and held sends are recorded too.
  auto& frames = script_->sends_.emplace_back();
  for (const auto& buffer : buffers) frames.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
  if (fail_this_operation()) {
    boost::asio::post(executor_, wrap([handler = std::move(handler), error = script_->fail_error_] { handler(error); }));
    return;
  }
  script_->pending_send_ = std::move(handler);
  if (!script_->hold_sends_) script_->complete_send();
}

}  // namespace vx::test
