/*
 * Carries whole messages between a codec and one link channel, one pending receive and one pending
 * send at a time. Incoming messages go straight to the waiting receive handler or are declined and
 * left with the link; outgoing ones are copied and queued on the channel, and their handler waits
 * for room in the queue. set_channel comes first, since a send without a channel fails. on_error
 * is final: it drops the channel and the link, and later calls answer with the stored error.
 */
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
  // After an error the channel is already gone, so there is nothing to close.
  if (!error_ && channel_) link().close_channel_when_sent(*channel_);
}

void channel_message_stream_t::set_channel(link_t::channel_position_t channel) { channel_ = channel; }

void channel_message_stream_t::set_message_limit(std::size_t bytes) {
  if (channel_ && link_) link().set_message_limit(*channel_, bytes);
}

void channel_message_stream_t::set_send_room(std::size_t bytes) {
  if (channel_ && link_) link().set_send_room(*channel_, bytes);
}

void channel_message_stream_t::keep_received(std::size_t bytes) {
  if (channel_ && link_) link().keep_received(*channel_, bytes);
}

void channel_message_stream_t::let_go_received(std::size_t bytes) {
  if (channel_ && link_) link().let_go_received(*channel_, bytes);
}

void channel_message_stream_t::receive(receive_handler_t handler) {
  if (error_) {
    // Posted, not called here, so that the caller's receive returns before its handler runs.
    boost::asio::post(io_context_, wrap([handler = std::move(handler), error = error_] {
                        handler(error, boost::asio::const_buffer());
                      }));
    return;
  }
  // Stored before the link is asked to resume, since on_message declines a message when no handler
  // is set.
  receive_handler_ = std::move(handler);
  // The link hands the message it kept over again, in a later turn.
  if (std::exchange(kept_by_link_, false) && channel_) link().resume_receive(*channel_);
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
  // One message for each buffer, copied because the channel may write them after the caller's
  // buffers are gone.
  for (const auto& buffer : buffers) messages.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
  link().send(*channel_, std::move(messages));
  send_handler_ = std::move(handler);
  link().when_send_room(*channel_, wrap([this] {
    auto handler = std::exchange(send_handler_, nullptr);
    if (handler) handler(nullptr);
  }));
}

bool channel_message_stream_t::on_message(const void* data, std::size_t size) {
  if (!receive_handler_) {
    kept_by_link_ = true;
    return false;
  }
  // Taken out before the call, so that the handler can ask for the next message from inside it.
  auto handler = std::exchange(receive_handler_, nullptr);
  handler(nullptr, size == 0 ? boost::asio::const_buffer() : boost::asio::const_buffer(data, size));
  return true;
}

void channel_message_stream_t::on_error(std::exception_ptr error) {
  // Set before any callback runs, so that a receive or send made from one fails with this error
  // and does not reach for the link.
  error_ = error;
  channel_.reset();
  kept_by_link_ = false;
  auto send_handler = std::exchange(send_handler_, nullptr);
  // The link store may let the link go from here on.
  link_.reset();
  auto receive_handler = std::exchange(receive_handler_, nullptr);
  // Either callback may destroy the stream: only locals are used from here.
  if (receive_handler) receive_handler(error, boost::asio::const_buffer());
  if (send_handler) send_handler(error);
}

}  // namespace vx::link
