/*
 * Passes each received channel message to the channel that owns the recipient id, and turns what
 * channels send into packets for the map's delegate. An entry owns the local id and holds a bare
 * pointer to the channel, which belongs to its user. When the user closes, that pointer goes null
 * but the entry stays until the peer's CLOSE, fail_all or the end of the map removes it. With a
 * null delegate_, outgoing packets are dropped.
 */
#include "ssh/channels_map.hpp"

#include <utility>
#include <vector>

#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"

namespace zt::ssh::connection {

namespace {

// Lines written before the entry is known put X in place of the missing id.
template <class... Parts>
void log_received(int verbosity, std::uint32_t local_id, const Parts&... parts) {
  log(log_channel, verbosity, "Channel (", local_id, ", X): ", parts...);
}

}  // namespace

template <class... Parts>
void channels_map_t::open_channel_t::log_line(int verbosity, const Parts&... parts) const {
  log(log_channel, verbosity, "Channel (", local_id(), ", ", remote_id_, "): ", parts...);
}

channels_map_t::~channels_map_t() {
  // Channels still held by their users must not reach back into a map that is gone.
  for (auto& [id, entry] : channels_) {
    if (entry->channel() != nullptr) entry->channel()->finish(make_error_code(canceled));
  }
}

// The caller becomes the channel's owner and the map keeps the entry. The channel holds
// entry.get() as its sender; moving the unique_ptr into channels_ leaves the entry at the same
// address, so that pointer stays good.
std::unique_ptr<channel_impl_t> channels_map_t::add_channel(util::local_id_t&& local_id, std::uint32_t remote_id,
                                                            const channel_params_t& local,
                                                            const channel_params_t& remote) {
  const std::uint32_t id = local_id.value();
  auto entry = std::make_unique<open_channel_t>(std::move(local_id), remote_id, this);
  auto channel = std::make_unique<channel_impl_t>(io_context_, entry.get(), local, remote, id, remote_id);
  entry->set_channel(channel.get());
  channels_[id] = std::move(entry);
  return channel;
}

channels_map_t::open_channel_t& channels_map_t::find(std::uint32_t local_id, bool log_miss) {
  const auto it = channels_.find(local_id);
  if (it == channels_.end()) {
    if (log_miss) log_received(1, local_id, "error: requested channel is not open");
    throw exception_t::channel_not_found(local_id);
  }
  return *it->second;
}

// An unknown id throws out of find, while null is an expected case: the peer may go on sending
// until it has seen our CLOSE, so its messages are dropped without an error. Callers must test the
// result.
channel_impl_t* channels_map_t::route(std::uint32_t local_id) {
  open_channel_t& entry = find(local_id);
  if (entry.channel() == nullptr) {
    entry.log_line(3, "ignore received message, wait for SSH_MSG_CHANNEL_CLOSE");
  }
  return entry.channel();
}

// Received messages

void channels_map_t::handle_window_adjust(const char* data, std::size_t size) {
  const window_adjust_t message = parse_window_adjust({data, size});
  log_received(2, message.recipient, "received SSH_MSG_CHANNEL_WINDOW_ADJUST (add=", message.bytes, ")");
  if (channel_impl_t* channel = route(message.recipient)) channel->remote_window_grown(message.bytes);
}

void channels_map_t::handle_data(const char* data, std::size_t size) {
  const channel_data_t message = parse_data({data, size});
  log_received(2, message.recipient, "received SSH_MSG_CHANNEL_DATA (", message.data.size(), " bytes)");
  if (channel_impl_t* channel = route(message.recipient)) {
    // Type 0 stands for ordinary data; handle_extended_data passes the message's own type in the
    // same place, and send_data reads the value the same way.
    channel->received_data(message.data.data(), message.data.size(), 0);
  }
}

void channels_map_t::handle_extended_data(const char* data, std::size_t size) {
  const channel_data_t message = parse_extended_data({data, size});
  log_received(2, message.recipient, "received SSH_MSG_CHANNEL_EXTENDED_DATA (type=", message.type, ", ",
               message.data.size(), " bytes)");
  if (channel_impl_t* channel = route(message.recipient)) {
    channel->received_data(message.data.data(), message.data.size(), message.type);
  }
}

void channels_map_t::handle_eof(const char* data, std::size_t size) {
  const std::uint32_t recipient = parse_recipient({data, size});
  log_received(2, recipient, "received SSH_MSG_CHANNEL_EOF");
  if (channel_impl_t* channel = route(recipient)) channel->received_eof();
}

void channels_map_t::handle_close(const char* data, std::size_t size) {
  const std::uint32_t recipient = parse_recipient({data, size});
  log_received(2, recipient, "received SSH_MSG_CHANNEL_CLOSE");
  // Called for its exception alone, so that the lookup below cannot miss; false keeps the miss out
  // of the log.
  find(recipient, false);
  const auto it = channels_.find(recipient);
  // The peer's CLOSE ends the entry in both cases. If channel() is null, our CLOSE went out
  // earlier from close() and this is the answer, so no second one is sent; otherwise send_close
  // answers now.
  std::unique_ptr<open_channel_t> entry = std::move(it->second);
  channels_.erase(it);
  channel_impl_t* channel = entry->channel();
  if (channel != nullptr) {
    // The peer closes first: answer, and let the channel's user know.
    entry->log_line(3, "passive close");
    send_close(entry->remote_id());
  }
  entry->log_line(1, "closed");
  // The id is free before any handler of the channel runs.
  entry.reset();
  if (channel != nullptr) channel->finish(make_error_code(channel_closed));
}

void channels_map_t::handle_request(const char* data, std::size_t size) {
  const channel_request_t message = parse_channel_request({data, size});
  log_received(2, message.recipient, "received SSH_MSG_CHANNEL_REQUEST (type='", peer(message.type),
               "', want_reply=", message.want_reply ? 1 : 0, ", +", message.data.size(), " request-specific bytes)");
  // A request for a channel already closed on this side is dropped without a reply, even if
  // want_reply is set.
  if (channel_impl_t* channel = route(message.recipient)) {
    channel->request_received(message.type, message.want_reply, message.data.data(), message.data.size());
  }
}

void channels_map_t::handle_success(const char* data, std::size_t size) {
  const std::uint32_t recipient = parse_recipient({data, size});
  log_received(2, recipient, "received SSH_MSG_CHANNEL_SUCCESS");
  if (channel_impl_t* channel = route(recipient)) channel->request_reply(true);
}

void channels_map_t::handle_failure(const char* data, std::size_t size) {
  const std::uint32_t recipient = parse_recipient({data, size});
  log_received(2, recipient, "received SSH_MSG_CHANNEL_FAILURE");
  if (channel_impl_t* channel = route(recipient)) channel->request_reply(false);
}

void channels_map_t::fail_all(const boost::system::error_code& error) {
  // Cleared before any handler runs, so a send or close made from inside finish puts nothing on
  // the wire.
  delegate_ = nullptr;
  // Handlers find the map empty already, while the entries live on in the local until the loop is
  // over, so channels that have not had their turn can still call them.
  auto entries = std::exchange(channels_, {});
  // A channel's handler may destroy another channel, whose entry then
  // forgets it; so each entry is asked again when its turn comes.
  for (auto& [id, entry] : entries) {
    if (channel_impl_t* channel = entry->channel()) {
      entry->set_channel(nullptr);
      channel->finish(error);
    }
  }
}

// Sending

void channels_map_t::send(std::string payload) {
  if (delegate_ != nullptr) delegate_->send_packet(std::move(payload));
}

void channels_map_t::send_close(std::uint32_t remote_id) {
  // A detached map's channels close by the thousand, and nothing would go.
  if (delegate_ == nullptr) return;
  log(log_channel, 2, "Channel (X, ", remote_id, "): ", "sending SSH_MSG_CHANNEL_CLOSE (remote_id=", remote_id, ")");
  send(build_channel_message(msg_channel_close, remote_id));
}

// The channel must keep data within the peer's window and packet limit, which it was given when
// created; the size is not checked here.
void channels_map_t::open_channel_t::send_data(std::string data, std::uint32_t type) {
  if (type == 0) {
    log_line(2, "sending SSH_MSG_CHANNEL_DATA (", data.size(), " bytes)");
  } else {
    log_line(2, "sending SSH_MSG_CHANNEL_EXTENDED_DATA (type=", type, ", ", data.size(), " bytes)");
  }
  map_->send(build_data(remote_id_, type, data));
}

void channels_map_t::open_channel_t::send_request(const std::string& type, bool want_reply, const std::string& data) {
  log_line(2, "sending SSH_MSG_CHANNEL_REQUEST(type='", type, "', want_reply=", want_reply ? 1 : 0, ", +",
           data.size(), " request-specific bytes)");
  map_->send(build_channel_request(remote_id_, type, want_reply, data));
}

// The message names the channel but not the request, so replies have to be sent in the order the
// requests came.
void channels_map_t::open_channel_t::send_request_reply(bool success) {
  log_line(2, "sending ", success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE");
  map_->send(build_channel_message(success ? msg_channel_success : msg_channel_failure, remote_id_));
}

void channels_map_t::open_channel_t::send_eof() {
  log_line(2, "sending SSH_MSG_CHANNEL_EOF");
  map_->send(build_channel_message(msg_channel_eof, remote_id_));
}

// The count is added to what the peer may still send and does not replace it: with 1000 bytes
// left, 500 makes 1500.
void channels_map_t::open_channel_t::send_window_adjust(std::uint32_t bytes) {
  log_line(2, "sending SSH_MSG_CHANNEL_WINDOW_ADJUST (add=", bytes, ")");
  map_->send(build_window_adjust(remote_id_, bytes));
}

void channels_map_t::open_channel_t::close() {
  // From here route returns null for this id. The entry keeps the local id taken, so no new
  // channel can get it while messages for the old one may still arrive; handle_close removes the
  // entry.
  channel_ = nullptr;
  log_line(3, "active close");
  map_->send_close(remote_id_);
}

}  // namespace zt::ssh::connection
