/*
 * Runs one channel's flow control and requests between its streams and the sender that puts
 * messages on the wire. Received data is charged to the local window and delivered to a stream,
 * whose on_consumed or on_dropped reports lead to window adjustments for the peer. Outgoing data
 * passes through send_typed, limited by the remote window, and remote_window_grown retries writes
 * that were waiting. User handlers run last, after the channel's state is settled, because a
 * handler may destroy the channel. finish detaches the sender, and a null sender_ makes the later
 * send paths do nothing or answer false.
 */
#include "ssh/channel_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/exception.hpp"
#include "ssh/log.hpp"

namespace zt::ssh::connection {

namespace {

const std::string layer = "ssh-connection";

}  // namespace

template <class... Parts>
void channel_impl_t::log_line(int verbosity, const Parts&... parts) const {
  log(log_channel, verbosity, "Channel (", local_id_, ", ", remote_id_, "): ", parts...);
}

// The local parameters limit what the peer may send, the remote ones what this side may send. The
// initial local window is kept apart from local_window_, which changes with traffic, because the
// steps for window adjustments are measured against it.
channel_impl_t::channel_impl_t(boost::asio::io_context& io_context, delegate_t* sender, const channel_params_t& local,
                               const channel_params_t& remote, std::uint32_t local_id, std::uint32_t remote_id)
    : io_context_(io_context),
      sender_(sender),
      local_window_(local.window()),
      local_max_packet_(local.max_packet()),
      remote_window_(remote.window()),
      remote_max_packet_(remote.max_packet()),
      local_initial_window_(local.window()),
      local_id_(local_id),
      remote_id_(remote_id),
      normal_(io_context, this) {
  log_line(1, "opened (local_window=", local_window_, ", local_max_packet_size=", local_max_packet_,
           ", remote_window=", remote_window_, ", remote_max_packet_size=", remote_max_packet_, ")");
}

channel_impl_t::~channel_impl_t() {
  // Reply functions handed to the request delegate may outlive the channel and hold a plain
  // pointer to it; clearing the shared flag stops them from using it.
  if (replies_alive_) *replies_alive_ = false;
  // sender_ is nulled before close runs, so a call back into the channel from there finds no
  // sender. After finish it is already null and close is not called.
  if (sender_ != nullptr) std::exchange(sender_, nullptr)->close();
}

// Streams

void channel_impl_t::async_read_some(void* data, std::size_t size, handler_t handler) {
  normal_.async_read_some(data, size, std::move(handler));
}

void channel_impl_t::async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) {
  normal_.async_write_some(buffers, std::move(handler));
}

void channel_impl_t::open_subchannel(std::uint32_t type) {
  if (extended_.count(type) != 0) return;
  auto entry = std::make_unique<subchannel_entry_t>(io_context_, this, type);
  if (end_error_) {
    // A stream just made has no pending operation, so the list of completions is thrown away.
    completions_t none;
    entry->stream().finish(end_error_, none);
  }
  extended_.emplace(type, std::move(entry));
}

void channel_impl_t::close_subchannel(std::uint32_t type) { extended_.erase(type); }

// The pointer stays owned by the channel: close_subchannel and finish destroy the stream behind
// it.
subchannel_t* channel_impl_t::subchannel(std::uint32_t type) {
  const auto it = extended_.find(type);
  return it == extended_.end() ? nullptr : &it->second->stream();
}

// Sends at most one packet and returns how many bytes it took, 0 when the window is shut or the
// channel finished. With a window of 1000, a larger packet limit and buffers of 600 and 700 bytes,
// it sends 600 + 400 and leaves the window at 0; the other 300 bytes are the caller's to offer
// again.
std::size_t channel_impl_t::send_typed(const std::vector<boost::asio::const_buffer>& buffers, std::uint32_t type) {
  if (sender_ == nullptr) return 0;
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  const std::size_t count = std::min({static_cast<std::size_t>(remote_window_),
                                      static_cast<std::size_t>(remote_max_packet_), total});
  if (count == 0) return 0;
  std::string data;
  data.reserve(count);
  for (const auto& buffer : buffers) {
    const std::size_t part = std::min(buffer.size(), count - data.size());
    data.append(static_cast<const char*>(buffer.data()), part);
    if (data.size() == count) break;
  }
  remote_window_ -= static_cast<std::uint32_t>(count);
  log_line(2, "remote window size is ", remote_window_);
  sender_->send_data(std::move(data), type);
  return count;
}

std::uint32_t channel_impl_t::receive_credit() const {
  std::size_t unread = normal_.buffered();
  for (const auto& [type, entry] : extended_) unread += entry->stream().buffered();
  // The sum can pass 32 bits when the window was opened by hand while unread bytes still sit in
  // the streams, so it is capped.
  return static_cast<std::uint32_t>(std::min<std::size_t>(local_window_ + unread, UINT32_MAX));
}

std::size_t channel_impl_t::receive_buffer_capacity() const {
  std::size_t capacity = normal_.buffer_capacity();
  for (const auto& [type, entry] : extended_) capacity += entry->stream().buffer_capacity();
  return capacity;
}

void channel_impl_t::open_window(std::uint32_t bytes) {
  // Limits the grant to the room left: with a window of 4294967000, a request for 500 becomes 295.
  // The same reduced number is sent to the peer, which keeps both ends' counts equal.
  bytes = std::min(bytes, std::numeric_limits<std::uint32_t>::max() - local_window_);
  if (bytes == 0 || sender_ == nullptr) return;
  local_window_ += bytes;
  log_line(2, "local window size is ", local_window_);
  sender_->send_window_adjust(bytes);
}

// Without manual control, dropped bytes count as read. With it they collect here: for an initial
// window of 1000, drops of 200, 200 and 200 open the window by 600 at the third, the first total
// to reach 500.
void channel_impl_t::on_dropped(std::size_t count) {
  if (!by_hand_) return on_consumed(count);
  dropped_ += static_cast<std::uint32_t>(count);
  if (dropped_ < local_initial_window_ / 2) return;
  open_window(std::exchange(dropped_, 0));
}

void channel_impl_t::on_consumed(std::size_t count) {
  if (by_hand_) return;
  consumed_ += static_cast<std::uint32_t>(count);
  // The peer's allowance grows as fast as the user reads, in steps of half
  // the window so that adjustments stay few.
  if (consumed_ == 0 || consumed_ < local_initial_window_ / 2 || sender_ == nullptr) return;
  local_window_ += consumed_;
  log_line(2, "local window size is ", local_window_);
  sender_->send_window_adjust(std::exchange(consumed_, 0));
}

void channel_impl_t::complete(completions_t& completions) {
  // The cell is held by value and reads null once the channel is gone, so it can be checked after
  // a handler has destroyed the channel. The completions must belong to the caller, not to the
  // channel.
  const cell_t cell = liveness_cell();
  for (auto& completion : completions) {
    // A handler may destroy the channel; what it had pending goes with it.
    if (*cell == nullptr) return;
    completion.handler(completion.error, completion.count);
  }
}

// Received messages

void channel_impl_t::received_data(const char* data, std::size_t size, std::uint32_t type) {
  // Data the peer had no right to send would have to be cut, and a cut
  // stream corrupts whatever protocol runs above it.
  if (size > local_max_packet_) {
    log_line(1, "error: received ", size, " bytes of data, more than the maximum packet size ", local_max_packet_);
    throw exception_t::protocol_error("Channel data exceeds the maximum packet size", layer);
  }
  if (size > local_window_) {
    log_line(1, "error: local window size exceeded by ", size - local_window_, " bytes");
    throw exception_t::protocol_error("Channel data exceeds the window", layer);
  }
  // The check above makes the cast lossless and the subtraction free of wrap-around. The window is
  // charged before delivery, as consuming the bytes may give window back.
  local_window_ -= static_cast<std::uint32_t>(size);
  log_line(2, "local window size is ", local_window_);
  subchannel_impl_t::completion_t done;
  if (type == 0) {
    done = normal_.deliver(data, size);
  } else {
    const auto it = extended_.find(type);
    if (it == extended_.end()) {
      // Nobody reads this type; the bytes must not keep the window shut.
      on_dropped(size);
      return;
    }
    done = it->second->stream().deliver(data, size);
  }
  // Last step, as the handler may destroy the channel; done is a local and does not go with it.
  if (done.handler) done.handler(done.error, done.count);
}

// Collects the completions of all streams before calling any: a handler that opens or closes a
// subchannel would otherwise change extended_ during the loop.
void channel_impl_t::received_eof() {
  completions_t done;
  auto normal = normal_.end_of_data();
  if (normal.handler) done.push_back(std::move(normal));
  for (auto& [type, entry] : extended_) {
    auto extended = entry->stream().end_of_data();
    if (extended.handler) done.push_back(std::move(extended));
  }
  complete(done);
}

void channel_impl_t::remote_window_grown(std::uint32_t bytes) {
  // Compared by subtraction, since the sum itself could wrap: with a window of 4294967290 there is
  // room for 5 more, so an adjustment of 10 is refused.
  if (bytes > std::numeric_limits<std::uint32_t>::max() - remote_window_) {
    log_line(1, "error: window adjustment of ", bytes, " bytes overflows the remote window size ", remote_window_);
    throw exception_t::protocol_error("Channel window adjustment overflows the window", layer);
  }
  remote_window_ += bytes;
  log_line(2, "remote window size is ", remote_window_);
  if (remote_window_ == 0) return;
  completions_t done;
  // Waiting writes share the new window in a fixed order, normal data first and then extended
  // types in ascending order. When it runs out, the remaining streams wait for the next
  // adjustment.
  auto normal = normal_.retry_write();
  if (normal.handler) done.push_back(std::move(normal));
  for (auto& [type, entry] : extended_) {
    if (remote_window_ == 0) break;
    auto extended = entry->stream().retry_write();
    if (extended.handler) done.push_back(std::move(extended));
  }
  complete(done);
}

void channel_impl_t::request_received(std::string_view type, bool want_reply, const char* data, std::size_t size) {
  if (request_delegate_ == nullptr) {
    if (want_reply && sender_ != nullptr) sender_->send_request_reply(false);
    return;
  }
  std::function<void(bool)> reply;
  if (want_reply) {
    if (!replies_alive_) replies_alive_ = std::make_shared<bool>(true);
    // The flag is tested before sender_, because reading sender_ goes through this, which may no
    // longer exist.
    reply = [this, alive = replies_alive_](bool success) {
      if (*alive && sender_ != nullptr) sender_->send_request_reply(success);
    };
  }
  request_delegate_->on_request(std::string(type), data, size, std::move(reply));
}

void channel_impl_t::request_reply(bool success) {
  if (request_replies_.empty()) {
    log_line(1, "error: unexpected response to SSH_MSG_CHANNEL_REQUEST");
    throw exception_t::protocol_error("Unexpected SSH_MSG_CHANNEL_REQUEST", layer);
  }
  // Replies go to requests in the order sent, oldest first. The entry leaves the list before it is
  // called, since the function may send another request or destroy the channel.
  std::function<void(bool)> reply = std::move(request_replies_.front());
  request_replies_.pop_front();
  reply(success);
}

void channel_impl_t::send_request(const std::string& type, const std::string& data, std::function<void(bool)> reply) {
  if (sender_ == nullptr) {
    if (reply) boost::asio::post(io_context_, [reply = std::move(reply)] { reply(false); });
    return;
  }
  const bool want_reply = static_cast<bool>(reply);
  // Only requests that want an answer are queued; any other entry would shift later answers to the
  // wrong request. Queued before sending, so that an answer finds its entry.
  if (want_reply) request_replies_.push_back(std::move(reply));
  sender_->send_request(type, want_reply, data);
}

void channel_impl_t::finish(const boost::system::error_code& error) {
  if (sender_ == nullptr && end_error_) return;
  end_error_ = error;
  if (log_enabled(log_channel, 3)) log_line(3, "finishing due to error: ", error.message());
  if (replies_alive_) *replies_alive_ = false;
  sender_ = nullptr;
  // Emptying the map first means handlers find no open extended streams, while the local map keeps
  // the old ones alive until this function returns.
  auto extended = std::exchange(extended_, {});
  completions_t done;
  normal_.finish(error, done);
  for (auto& [type, entry] : extended) entry->stream().finish(error, done);
  // The peer will not answer any more; the requester still hears "no".
  for (auto& reply : request_replies_) {
    // Posted rather than called, so these functions run outside finish. Each owns what it needs
    // and does not touch the channel.
    boost::asio::post(io_context_, [reply = std::move(reply)] { reply(false); });
  }
  request_replies_.clear();
  // complete may destroy the channel, so request_delegate_, a member, is read only after the cell
  // shows that the channel is still there.
  const cell_t cell = liveness_cell();
  complete(done);
  if (*cell != nullptr && request_delegate_ != nullptr) request_delegate_->on_finished(error);
}

}  // namespace zt::ssh::connection
