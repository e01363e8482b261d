#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_size.hpp"
#include "io/message_stream.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"

namespace vx::link {

// The message stream of one open channel of a link, for the codecs that run
// over it exactly as over a local socket. It holds a reference to its link,
// which keeps the link stored and busy while the stream exists.
//
// Memory stays bounded on both sides: a message that arrives while the user
// has no receive under way stays in the link's framing, counted there, and
// the link reads the channel no further until the user asks, so the SSH
// window holds the peer back; and a send completes only while the channel's
// send queue is within its limit, so a sender is held back the same way.
class channel_message_stream_t : public io::message_stream_t,
                                 public link_t::channel_delegate_t,
                                 public util::callback_wrapper_t {
public:
  channel_message_stream_t(boost::asio::io_context& io_context, link_ref_t&& link);
  // Messages already sent still go out: the channel closes once they are
  // written (the link drops them if it fails first). Callbacks are dropped.
  ~channel_message_stream_t() override;

  // Once, before anyone else has the stream.
  void set_channel(link_t::channel_position_t channel);

  // The bytes are valid only during the callback. A message the link kept
  // for it is handed over in a later turn.
  void receive(receive_handler_t handler) override;
  // Completes once the messages are queued on the channel and the queue is within its limit.
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override;
  boost::asio::any_io_executor get_executor() override { return io_context_.get_executor(); }
  // Passed to the link's framing of the channel.
  void set_message_limit(std::size_t bytes) override;
  // The channel closed or its link failed, whether the user reads or not.
  bool ended() const override { return error_ != nullptr; }

  // link_t::channel_delegate_t: a message is taken only while a receive
  // waits for it.
  bool on_message(const void* data, std::size_t size) override;
  void on_error(std::exception_ptr error) override;

  // A send completes only once the channel's send queue holds no more than
  // `bytes`, within the link's limit for all channels.
  void set_send_room(std::size_t bytes);
  // The link keeps a message the user has not asked for yet.
  bool message_kept() const noexcept { return kept_by_link_; }
  // Counted with the channel while it lasts; with the channel, all of it
  // goes.
  void keep_received(std::size_t bytes) override;
  void let_go_received(std::size_t bytes) override;

private:
  link_t& link() const { return link_->link(); }

  boost::asio::io_context& io_context_;
  std::optional<link_ref_t> link_;
  std::optional<link_t::channel_position_t> channel_;
  receive_handler_t receive_handler_;
  send_handler_t send_handler_;
  bool kept_by_link_ = false;
  std::exception_ptr error_;
};

}  // namespace vx::link
