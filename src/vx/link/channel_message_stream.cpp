#include "vx/link/channel_message_stream.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace vx::link {

channel_message_stream_t::channel_message_stream_t(boost::asio::io_context& io_context, link_ref_t&& link)
    : io_context_(io_context), link_(std::move(link)) {}

channel_message_stream_t::~channel_message_stream_t() {
  // A stream whose last holder is a handler run after the store went (at shutdown) has no link left to tell.
  if (!link_ || !link_->store_alive()) return;
  link().release_buffer(queued_bytes_);
  if (!error_ && channel_) link().close_channel_when_sent(*channel_);
}

void channel_message_stream_t::set_channel(link_t::channel_position_t channel) { channel_ = channel; }

void channel_message_stream_t::set_message_limit(std::size_t bytes) {
  if (channel_ && link_) link().set_message_limit(*channel_, bytes);
}

void channel_message_stream_t::set_send_room(std::size_t bytes) {
  if (channel_ && link_) link().set_send_room(*channel_, bytes);
}

void channel_message_stream_t::receive(receive_handler_t handler) {
  if (error_ && received_.empty()) {
    boost::asio::post(io_context_, wrap([handler = std::move(handler), error = error_] {
                        handler(error, boost::asio::const_buffer());
                      }));
    return;
  }
  receive_handler_ = std::move(handler);
  if (!received_.empty()) boost::asio::post(io_context_, wrap([this] { deliver(); }));
}

void channel_message_stream_t::deliver() {
  if (received_.empty() || !receive_handler_) return;
  // Lives until the callback returns, wherever the stream is by then.
  const std::string message = std::move(received_.front());
  received_.pop_front();
  queued_bytes_ -= message.size() + per_message_overhead;
  if (link_) link().release_buffer(message.size() + per_message_overhead);
  if (paused_ && queued_bytes_ <= receive_queue_limit_) {
    paused_ = false;
    if (channel_) link().resume_receive(*channel_);
  }
  auto handler = std::exchange(receive_handler_, nullptr);
  handler(nullptr, message.empty() ? boost::asio::const_buffer() : boost::asio::buffer(message));
}

void channel_message_stream_t::send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) {
  if (error_ || !channel_) {
    std::exception_ptr error =
        error_ ? error_ : std::make_exception_ptr(std::logic_error("Channel message stream without a channel"));
    boost::asio::post(io_context_, wrap([handler = std::move(handler), error = std::move(error)] { handler(error); }));
    return;
  }
  std::vector<std::string> messages;
  messages.reserve(buffers.size());
  for (const auto& buffer : buffers) messages.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
  link().send(*channel_, std::move(messages));
  send_handler_ = std::move(handler);
  link().when_send_room(*channel_, wrap([this] {
    auto handler = std::exchange(send_handler_, nullptr);
    if (handler) handler(nullptr);
  }));
}

void channel_message_stream_t::on_message(const void* data, std::size_t size) {
  if (receive_handler_ && received_.empty()) {
    auto handler = std::exchange(receive_handler_, nullptr);
    handler(nullptr, boost::asio::const_buffer(data, size));
    return;
  }
  if (!link().reserve_buffer(size + per_message_overhead)) {
    // The link holds all it may for its channels: this one ends. Closing it
    // here is allowed, and nothing of the message is used afterwards.
    std::exception_ptr error = link().buffer_limit_error();
    if (channel_) link().close_channel(*channel_);
    on_error(std::move(error));
    return;
  }
  received_.emplace_back(static_cast<const char*>(data), size);
  queued_bytes_ += size + per_message_overhead;
  if (!paused_ && queued_bytes_ > receive_queue_limit_ && channel_) {
    paused_ = true;
    link().pause_receive(*channel_);
  }
}

void channel_message_stream_t::on_error(std::exception_ptr error) {
  error_ = error;
  channel_.reset();
  paused_ = false;
  auto send_handler = std::exchange(send_handler_, nullptr);
  // What is still queued is the user's from here on, no longer the link's.
  if (link_) link().release_buffer(queued_bytes_);
  // The link store may let the link go from here on.
  link_.reset();
  if (received_.empty()) {
    auto receive_handler = std::exchange(receive_handler_, nullptr);
    // Either callback may destroy the stream: only locals are used from here.
    if (receive_handler) receive_handler(error, boost::asio::const_buffer());
  }
  if (send_handler) send_handler(error);
}

}  // namespace vx::link
