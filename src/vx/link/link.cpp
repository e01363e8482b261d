/*
 * Carries framed messages over many channels of one SSH connection. Outgoing messages pass from an
 * entry's send queue through its framing stream and proxy socket to the SSH channel; incoming ones
 * return that way to the channel's delegate, one at a time. Opens in both directions wait in
 * pending lists until answered and then become entries in channels_. Endings are spread over
 * event-loop turns through ends_, and callbacks are mostly posted, because users may close
 * channels from inside them.
 */
#include "vx/link/link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "ssh/error.hpp"
#include "ssh/log.hpp"
#include "vx/link/channel_framing.hpp"
#include "vx/link/error_category.hpp"

namespace vx::io {
template class length_prefixed_message_stream_t<link::link_t::proxy_socket_t>;
}  // namespace vx::io

namespace vx::link {

using zt::ssh::connection::channel_params_t;
using zt::ssh::connection::channel_t;

namespace {

constexpr std::uint32_t disconnect_by_application = zt::ssh::disconnect_by_application;

std::exception_ptr aborted() { return std::make_exception_ptr(std::runtime_error("Operation aborted")); }

// One event loop makes links one at a time.
std::uint64_t last_serial = 0;

}  // namespace

// Channel types and rejection texts come from the peer: the text is escaped.
template <class... Parts>
void link_t::log(const Parts&... parts) const {
  // Checked first so that no text is joined or escaped when debug logging is off.
  if (!util::log_enabled(util::log_debug)) return;
  std::string text;
  ((text += parts), ...);
  util::log_sink(util::log_debug, "Link " + name + ": " + zt::ssh::printable(text));
}

// Proxy socket

link_t::proxy_socket_t::proxy_socket_t(std::unique_ptr<channel_t> channel, end_listener_t* end_listener)
    : channel_(std::move(channel)), end_listener_(end_listener) {
  // Only with a listener does the proxy become the channel's delegate, which is why on_finished
  // uses end_listener_ without a test.
  if (channel_ && end_listener_ != nullptr) channel_->set_delegate(this);
}

// The channel points at its delegate by address, so it is told the new one; otherwise it would go
// on calling the moved-from proxy.
link_t::proxy_socket_t::proxy_socket_t(proxy_socket_t&& other) noexcept
    : util::callback_wrapper_t(std::move(other)),
      channel_(std::move(other.channel_)),
      end_listener_(other.end_listener_),
      read_continuation_(std::move(other.read_continuation_)),
      write_continuation_(std::move(other.write_continuation_)) {
  if (channel_ && end_listener_ != nullptr) channel_->set_delegate(this);
}

void link_t::proxy_socket_t::on_request(const std::string&, const char*, std::size_t,
                                        std::function<void(bool)> reply) {
  // The reply function is empty when no answer is wanted; otherwise the request is refused.
  if (reply) reply(false);
}

void link_t::proxy_socket_t::on_finished(const boost::system::error_code& error) {
  end_listener_->on_channel_finished(error);
}

link_t::proxy_socket_t::~proxy_socket_t() {
  // With a listener, the proxy goes with the stream whose operations these
  // are: nobody waits for them.
  if (!channel_ || end_listener_ != nullptr) return;
  // Without a listener, operations still waiting complete with ECANCELED and 0 bytes. They are
  // posted so that no handler runs inside the destructor.
  const boost::system::error_code canceled(ECANCELED, boost::system::system_category());
  for (auto* slot : {&read_continuation_, &write_continuation_}) {
    if (*slot) boost::asio::post(channel_->get_executor(), [c = std::move(*slot), canceled] { c(canceled, 0); });
  }
}

// With a listener, a read error skips the continuation and ends the whole entry. A successful
// read, or an error without a listener, goes to whoever started the read.
void link_t::proxy_socket_t::on_read(boost::system::error_code ec, std::size_t n) {
  // The read under way goes, uncalled, with the proxy.
  if (ec && end_listener_ != nullptr) return end_listener_->on_channel_end(ec);
  // The slot is emptied before the call because the continuation may start the next read and fill
  // it again.
  auto continuation = std::exchange(read_continuation_, nullptr);
  if (continuation) continuation(ec, n);
}

// Unlike reads, write errors take the continuation even with a listener, and so reach the entry
// through the stream's send completion.
void link_t::proxy_socket_t::on_write(boost::system::error_code ec, std::size_t n) {
  auto continuation = std::exchange(write_continuation_, nullptr);
  if (continuation) continuation(ec, n);
}

// Channel entry

link_t::channel_entry_t::channel_entry_t(link_t* link, channel_position_t position,
                                         std::unique_ptr<channel_t> channel, channel_delegate_t* delegate)
    : link_(link), position_(position), delegate_(delegate) {
  peer_bytes_t& bytes = link->peer_bytes();
  peer_bytes_t::closable_t& closable = *this;
  // The entry gives its own address to the framing as end listener, as closable for the byte
  // accounts and as target of the message watch, so it must stay where it was allocated.
  stream_ = std::make_unique<channel_framing_t>(proxy_socket_t(std::move(channel), this), bytes, link->party,
                                                bytes.next_order(), closable, link->message_deadline_,
                                                [this](bool under_way) { link_->watch_message(*this, under_way); });
}

// Gives back the reservation of messages still queued. on_sent has already subtracted the sent
// ones, so no byte is released twice.
link_t::channel_entry_t::~channel_entry_t() { link_->release_buffer(send_queue_bytes_); }

void link_t::channel_entry_t::receive_next() {
  if (ending_) return;
  // A paused entry starts no read but notes that one is due, and resume_receive looks for that
  // note.
  if (paused_) {
    read_due_ = true;
    return;
  }
  // Lets finish_first tell a channel with a read under way from one between reads, as the two hear
  // different errors.
  receiving_ = true;
  stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer message) {
    on_received(std::move(error), message);
  }));
}

void link_t::channel_entry_t::on_received(std::exception_ptr error, boost::asio::const_buffer message) {
  receiving_ = false;
  if (error) return end(std::move(error));
  hand_over(message);
}

// A delegate that returns false refuses the message for now, and the entry pauses with it. Without
// a delegate the message is dropped and reading goes on.
void link_t::channel_entry_t::hand_over(boost::asio::const_buffer message) {
  // The user may close the channel in here: nothing of the entry is touched
  // afterwards.
  const live_t here = live();
  if (delegate_ && !delegate_->on_message(message.data(), message.size())) {
    // It stays in the framing's buffer, counted there, until the user asks.
    if (!here) return;
    // Only the view is kept. The bytes behind it stay in place because no new receive starts until
    // this message has been handed over again.
    kept_message_ = message;
    paused_ = true;
    read_due_ = true;
    return;
  }
  if (!here) return;
  // The next frame, once the user has had this one: in this same turn when
  // it came with this one, else after the loop has turned.
  if (stream_->message_at_hand()) return receive_next();
  boost::asio::post(link_->io_context_, wrap([this] { receive_next(); }));
}

void link_t::channel_entry_t::send(std::string message) {
  // With a send in flight the message just waits in the queue, and on_sent picks it up.
  if (queue(std::move(message)) && in_flight_ == 0) send_next();
}

// Everything is queued before the one send, so the batch goes out in a single gathered write. If a
// message is refused the rest are dropped, as the entry is then ending or about to.
void link_t::channel_entry_t::send(std::vector<std::string> messages) {
  for (auto& message : messages) {
    if (!queue(std::move(message))) return;
  }
  if (in_flight_ == 0) send_next();
}

bool link_t::channel_entry_t::queue(std::string message) {
  // After one refusal later messages are refused too, even small ones that would fit; otherwise
  // the peer would see a gap in the sequence.
  if (over_limit_ || ending_) return false;
  if (!link_->reserve_buffer(message.size())) {
    // Not from inside the user's call: the entry ends in a later turn.
    over_limit_ = true;
    boost::asio::post(link_->io_context_, wrap([this] { end(link_->buffer_limit_error()); }));
    return false;
  }
  send_queue_bytes_ += message.size();
  send_queue_.push_back(std::move(message));
  return true;
}

// The buffers point into the queued strings, so these must stay in the queue until on_sent.
// Messages added meanwhile are not part of this write, which is why the count is recorded.
void link_t::channel_entry_t::send_next() {
  std::list<boost::asio::const_buffer> buffers;
  for (const auto& message : send_queue_) buffers.emplace_back(message.data(), message.size());
  in_flight_ = send_queue_.size();
  stream_->send(std::move(buffers),
                wrap([this, count = in_flight_](std::exception_ptr error) { on_sent(std::move(error), count); }));
}

void link_t::channel_entry_t::on_sent(std::exception_ptr error, std::size_t count) {
  if (error) return end(std::move(error));
  // Removes just the messages of the finished write. If 3 were sent and 2 joined meanwhile, 3 are
  // popped here and the next send_next takes the 2.
  for (; count > 0; --count) {
    send_queue_bytes_ -= send_queue_.front().size();
    link_->release_buffer(send_queue_.front().size());
    send_queue_.pop_front();
  }
  in_flight_ = 0;
  if (!send_queue_.empty()) send_next();
  if (delegate_ == nullptr && send_queue_.empty()) {
    // The user has let go and everything it sent is out: the channel may close.
    link_->close_channel(position_);
    // Closing has destroyed this entry, so nothing of it may be used after this point.
    return;
  }
  notify_room();
}

void link_t::channel_entry_t::notify_room() {
  // The threshold is the smaller of the channel's own room and the link's limit. With a limit of
  // 1000, a room of 64 waits for 64 queued bytes or fewer, and a room of 5000 counts as 1000. The
  // waiter is taken out as it is posted, so it fires once for each registration.
  if (room_waiter_ && send_queue_bytes_ <= std::min(send_room_.value_or(link_->send_queue_limit_), link_->send_queue_limit_)) {
    boost::asio::post(link_->io_context_, wrap(std::exchange(room_waiter_, nullptr)));
  }
}

std::string link_t::channel_entry_t::closable_name() const { return "a channel of link " + link_->name; }

void link_t::channel_entry_t::close_for_bytes() {
  // Not inside the take it makes room for: the entry ends in a later turn.
  boost::asio::post(link_->io_context_, wrap([this] {
    end(std::make_exception_ptr(std::runtime_error(
        "Channel closed: its source holds more than its share of the bytes peers' messages may hold")));
  }));
}

void link_t::channel_entry_t::close_for_channels() {
  // Not inside the open that takes its place: the entry ends in a later turn.
  peer_channel_.release();
  boost::asio::post(link_->io_context_, wrap([this] {
    end(std::make_exception_ptr(std::runtime_error(
        "Channel closed: its source holds more than its share of the channels peers may hold")));
  }));
}

void link_t::channel_entry_t::end(std::exception_ptr error) {
  // The first reason to end wins; later ones are ignored.
  if (ending_) return;
  end_error_ = std::move(error);
  end_now_or_later();
}

void link_t::channel_entry_t::on_channel_end(const boost::system::error_code& error) {
  if (ending_) return;
  // Only the code is stored. finish turns it into an exception when the user is about to be told.
  end_code_ = error;
  end_now_or_later();
}

void link_t::channel_entry_t::on_channel_finished(const boost::system::error_code& error) {
  // Inside the SSH channel's own call: looked at in a later turn. A message
  // waiting for the pool of peers' bytes waits for nothing any more; one
  // read or kept hears of the end after the bytes before it.
  boost::asio::post(link_->io_context_, wrap([this, error] {
    if (stream_->account().waiting()) on_channel_end(error);
  }));
}

// From here on the entry sends and reads nothing new, and a waiter for send room is dropped
// uncalled. If this turn has no room for another ending, the entry joins the link's ending list
// and the link waits for a later turn.
void link_t::channel_entry_t::end_now_or_later() {
  ending_ = true;
  room_waiter_ = nullptr;
  if (link_->ends_.end_now()) return finish();
  link_->ending_.push_back(*this);
  link_->ends_.wait(*link_);
}

void link_t::channel_entry_t::finish() {
  link_t* link = link_;
  channel_delegate_t* delegate = delegate_;
  // Made only now: a connection's end ends many channels that wait.
  std::exception_ptr error =
      end_error_ ? std::move(end_error_) : std::make_exception_ptr(boost::system::system_error(end_code_));
  // The entry leaves its slot before the slot is erased, so its destructor runs when the list no
  // longer contains it. The locals above were copied because no member can be read after that.
  std::unique_ptr<channel_entry_t> self = std::move(*position_);
  link->channels_.erase(position_);
  self.reset();
  // Told last, when the channel's position is already invalid; the user must not pass it back to
  // the link.
  if (delegate) delegate->on_error(std::move(error));
}

// Link

link_t::link_t(boost::asio::io_context& io_context, std::unique_ptr<zt::ssh::connection::connection_t> connection)
    : link_t(io_context, std::move(connection), ++last_serial) {}

link_t::link_t(boost::asio::io_context& io_context, std::unique_ptr<zt::ssh::connection::connection_t> connection,
               std::uint64_t serial)
    : party(share::party_t::link(serial)),
      io_context_(io_context),
      ends_(boost::asio::use_service<channel_ends_t>(io_context)),
      serial_(serial),
      connection_(std::move(connection)) {}

// Users still holding channels are going themselves (the store's teardown):
// none is told.
link_t::~link_t() {
  *alive_ = false;
  // Does nothing after close or fail, since these have already moved the connection to
  // ended_connection_, which is posted away below.
  drop_connection();
  // After the channels, whose SSH channels its map still holds.
  if (ended_connection_) boost::asio::post(io_context_, [connection = std::move(ended_connection_)] {});
}

peer_bytes_t& link_t::peer_bytes() {
  // Without a pool set from outside, the link makes its own at first need, and its later channels
  // share it.
  if (peer_bytes_ == nullptr) {
    own_bytes_ = std::make_unique<peer_bytes_t>(io_context_.get_executor());
    peer_bytes_ = own_bytes_.get();
  }
  return *peer_bytes_;
}

void link_t::start(delegate_t* delegate) {
  delegate_ = delegate;
  // Without a connection only the delegate is stored.
  if (!connection_) return;
  connection_->set_keepalive_parameters(std::chrono::milliseconds(1000), 3);
  connection_->set_local_id_limit(max_channels);
  // The link ends its channels when the connection ends, a batch a turn.
  connection_->leave_channels_at_end();
  // Comes after the settings above, so they are in place before the connection can call back.
  connection_->start(this);
}

bool link_t::reserve_buffer(std::size_t bytes) noexcept {
  // Compares with the room left instead of adding, so a huge size cannot overflow. With a limit of
  // 100 and 90 bytes buffered, 10 fit and 11 do not. The inner min keeps the subtraction from
  // wrapping when the limit is below what is already buffered.
  if (bytes > buffer_limit_ - std::min(buffered_bytes_, buffer_limit_)) return false;
  buffered_bytes_ += bytes;
  return true;
}

// Clamped, so the counter stops at zero instead of wrapping round.
void link_t::release_buffer(std::size_t bytes) noexcept { buffered_bytes_ -= std::min(bytes, buffered_bytes_); }

std::exception_ptr link_t::buffer_limit_error() const {
  log("buffer limit of ", std::to_string(buffer_limit_), " bytes reached; ending channel");
  return std::make_exception_ptr(
      std::runtime_error("Link buffer limit of " + std::to_string(buffer_limit_) + " bytes exceeded"));
}

// Ends everything on the owner's initiative: requests and channels hear of it, the link's own
// delegate does not. A second call finds no connection and returns.
void link_t::close() {
  if (!connection_) return;
  connection_->disconnect(disconnect_by_application, std::string());
  // Kept and not destroyed yet, because the channel entries still hold SSH channels that belong to
  // this connection.
  ended_connection_ = std::move(connection_);
  abort_requests();
  // Acceptors may still hold request objects. Their weak references expire here, so a later accept
  // yields the end position and a later reject sends nothing.
  pending_incoming_.clear();
  const auto canceled =
      std::make_exception_ptr(boost::system::system_error(zt::ssh::make_error_code(zt::ssh::canceled)));
  end_all_channels(canceled, canceled);
}

// Differs from close in that the channels' users hear nothing; only open requests still waiting
// are answered.
void link_t::drop_connection() {
  if (!connection_) return;
  connection_->disconnect(disconnect_by_application, std::string());
  release_connection();
  abort_requests();
}

void link_t::abort_requests() {
  for (auto& outgoing : pending_outgoing_) {
    if (!outgoing->callback) continue;
    // Posted, since the caller may be the destructor. The callback travels in the closure and
    // needs nothing of the link.
    boost::asio::post(io_context_, [callback = std::move(outgoing->callback)] {
      callback(aborted(), boost::asio::const_buffer(), channel_position_t());
    });
  }
}

void link_t::release_connection() {
  // The empty handler exists only to own the connection, which is then destroyed in a later turn
  // and not inside one of its own callbacks.
  boost::asio::post(io_context_, [connection = std::move(connection_)] {});
}

link_t::acceptor_position_t link_t::register_channel_acceptor(const std::string& type,
                                                             channel_acceptor_delegate_t* acceptor) {
  log("registering channel acceptor for channel ", type);
  // If the type is already registered, the existing acceptor stays and its position is returned.
  return acceptors_.emplace(type, acceptor).first;
}

void link_t::unregister_channel_acceptor(acceptor_position_t position) noexcept {
  try {
    log("unregistering channel acceptor for channel ", position->first);
  } catch (...) {
    // A lost log line is no reason to keep a registration.
  }
  acceptors_.erase(position);
}

void link_t::request_channel(const std::string& type, std::string data, channel_delegate_t* delegate,
                             request_callback_t callback) {
  // The callback is posted even for this immediate failure, so it does not run inside the caller's
  // own call.
  if (!connection_) {
    boost::asio::post(io_context_, [callback = std::move(callback)] {
      callback(std::make_exception_ptr(boost::system::system_error(zt::ssh::make_error_code(zt::ssh::canceled),
                                                                   "SSH connection")),
               boost::asio::const_buffer(), channel_position_t());
    });
    return;
  }
  auto outgoing = std::make_shared<outgoing_t>();
  outgoing->callback = std::move(callback);
  outgoing->delegate = delegate;
  pending_outgoing_.push_back(outgoing);
  // The stored position lets the reply remove this request directly, without a search.
  outgoing->position = std::prev(pending_outgoing_.end());
  // The answer may come after the link dropped the request (failure, close):
  // the weak reference then tells, and a channel that came anyway just closes.
  connection_->open_channel(
      {type, std::move(data), channel_params_t(idle_window, channel_params_t::default_max_packet)},
      [this, weak = std::weak_ptr<outgoing_t>(outgoing)](unsigned reason, std::string description,
                                                         boost::asio::const_buffer reply,
                                                         std::unique_ptr<channel_t> channel) {
        // The weak reference also guards the captured link pointer: the pending list owns the
        // request and goes with the link, so the lock fails before the pointer is used.
        const std::shared_ptr<outgoing_t> outgoing = weak.lock();
        if (!outgoing || !outgoing->callback) return;
        on_open_reply(outgoing, reason, description, reply, std::move(channel));
      });
}

void link_t::on_open_reply(const std::shared_ptr<outgoing_t>& outgoing, unsigned reason,
                           const std::string& description, boost::asio::const_buffer data,
                           std::unique_ptr<channel_t> channel) {
  // The request leaves the pending list before its callback runs, so the callback meets a list
  // without it and may start further requests.
  request_callback_t callback = std::move(outgoing->callback);
  pending_outgoing_.erase(outgoing->position);
  if (reason == zt::ssh::open_no_error && channel) {
    // The channel is registered first, so the callback can already use the position it receives.
    const channel_position_t position = add_channel(std::move(channel), outgoing->delegate);
    callback(nullptr, data, position);
    return;
  }
  // Success without a channel is treated as a failed connect, as the callback must not see "no
  // error" together with an invalid position.
  if (reason == zt::ssh::open_no_error) reason = zt::ssh::open_connect_failed;
  callback(make_open_error(reason, description), boost::asio::const_buffer(), channels_.end());
}

link_t::channel_position_t link_t::accept_channel(channel_request_t&& request, std::string reply,
                                                  channel_delegate_t* delegate) {
  const std::shared_ptr<channel_request_t::incoming_t> pending = request.incoming_.lock();
  // The request can outlive its pending entry, for instance after the link closed. The caller then
  // gets the end position and must check for it.
  if (!pending) return channels_.end();
  channel_reply_t answer = std::move(pending->reply);
  // Taken over before the pending entry goes, so the peer's channel stays counted without a break
  // until the new entry has the hold.
  peer_channels_t::hold_t hold = std::move(pending->hold);
  pending_incoming_.erase(request.position_);
  std::unique_ptr<channel_t> channel =
      answer(zt::ssh::open_no_error, std::string(), std::move(reply),
             channel_params_t(idle_window, channel_params_t::default_max_packet));
  // Null when the connection has just ended or had no channel id left (the
  // peer was told "resource shortage" then).
  if (!channel) return channels_.end();
  return add_channel(std::move(channel), delegate, std::move(hold));
}

void link_t::reject_channel(channel_request_t&& request, std::exception_ptr error) {
  // For example, an incompatible_versions error goes out as 0xFE000002 with its text, and a null
  // error as "administratively prohibited" with none.
  auto [reason, text] = open_failure_of(std::move(error));
  // Reason 0 would open the channel the acceptor means to refuse.
  if (reason == zt::ssh::open_no_error) reason = zt::ssh::open_administratively_prohibited;
  if (text.empty()) {
    log("channel request rejected");
  } else {
    log("channel request rejected: ", text);
  }
  const std::shared_ptr<channel_request_t::incoming_t> pending = request.incoming_.lock();
  if (!pending) return;
  channel_reply_t answer = std::move(pending->reply);
  // Removed before the answer goes out, so this request no longer counts towards the channel
  // limit.
  pending_incoming_.erase(request.position_);
  answer(reason, text, std::string(), channel_params_t());
}

link_t::channel_position_t link_t::add_channel(std::unique_ptr<channel_t> channel, channel_delegate_t* delegate,
                                               peer_channels_t::hold_t peer_channel) {
  // The empty slot comes first because the entry must be told its own position when it is
  // constructed.
  channels_.emplace_back();
  const channel_position_t position = std::prev(channels_.end());
  *position = std::make_unique<channel_entry_t>(this, position, std::move(channel), delegate);
  channel_entry_t& entry = **position;
  // Only channels the peer opened carry a hold; for our own requests the default one is not held.
  if (peer_channel.held()) {
    entry.peer_channel_ = std::move(peer_channel);
    entry.peer_channel_.join(peer_channels_->next_order(), entry);
  }
  entry.receive_next();
  log("new channel opened");
  return position;
}

// The position must belong to a channel that is still open; it is dereferenced without a check,
// here and in the calls below.
void link_t::send(channel_position_t position, std::string message) { (*position)->send(std::move(message)); }

void link_t::send(channel_position_t position, std::vector<std::string> messages) {
  (*position)->send(std::move(messages));
}

// If there is room already, the waiter is still posted and not called from here. A new waiter
// replaces the earlier one.
void link_t::when_send_room(channel_position_t position, std::function<void()> ready) {
  channel_entry_t& entry = **position;
  entry.room_waiter_ = std::move(ready);
  entry.notify_room();
}

void link_t::set_send_room(channel_position_t position, std::size_t bytes) {
  channel_entry_t& entry = **position;
  entry.send_room_ = bytes;
  // A larger room may already satisfy a waiter that the old one kept back.
  entry.notify_room();
}

// A read already under way still completes, and its message is delivered; the pause takes effect
// before the next read.
void link_t::pause_receive(channel_position_t position) { (*position)->paused_ = true; }

void link_t::set_message_limit(channel_position_t position, std::size_t bytes) {
  (*position)->stream_->set_message_limit(bytes);
}

void link_t::keep_received(channel_position_t position, std::size_t bytes) {
  (*position)->stream_->keep_received(bytes);
}

void link_t::let_go_received(channel_position_t position, std::size_t bytes) {
  (*position)->stream_->let_go_received(bytes);
}

void link_t::resume_receive(channel_position_t position) {
  channel_entry_t& entry = **position;
  entry.paused_ = false;
  // With nothing due, an earlier read may still be running, and a second one must not be started
  // beside it. Pausing and resuming before that read completes therefore changes nothing.
  if (!std::exchange(entry.read_due_, false)) return;
  boost::asio::post(io_context_, entry.wrap([&entry] {
    // The state may have changed since the post: an ended entry stays still, and one paused again
    // gets its due read noted once more.
    if (entry.ending_) return;
    if (entry.paused_) {
      entry.read_due_ = true;
      return;
    }
    // The refused message is offered again before any new read, which keeps the order of delivery.
    if (const auto kept = std::exchange(entry.kept_message_, std::nullopt)) return entry.hand_over(*kept);
    entry.receive_next();
  }));
}

// Destroys the entry with whatever is still queued and tells its delegate nothing. The returned
// position is that of the next channel.
link_t::channel_position_t link_t::close_channel(channel_position_t position) {
  log("closing channel");
  return channels_.erase(position);
}

void link_t::close_channel_when_sent(channel_position_t position) {
  channel_entry_t& entry = **position;
  if (entry.send_queue_.empty()) {
    close_channel(position);
    return;
  }
  // A null delegate marks the channel as let go: arriving messages are dropped, on_sent closes the
  // channel once the queue is empty, and an error before that is reported to nobody.
  entry.delegate_ = nullptr;
  entry.room_waiter_ = nullptr;
  // Keep reading (into nowhere) so that a peer blocked on its own writes
  // still takes ours.
  resume_receive(position);
}

void link_t::on_channel_request(const std::string& type, boost::asio::const_buffer data, channel_reply_t reply) {
  log("channel ", type, " request received");
  // Open channels and unanswered requests in both directions count together, since each of them
  // may turn into a channel.
  if (channels_.size() + pending_outgoing_.size() + pending_incoming_.size() >= max_channels) {
    log("channel limit of ", std::to_string(max_channels), " reached; rejecting");
    return refuse_for_resources(std::move(reply));
  }
  // Looked up before a hold is taken, so a type nobody accepts uses up none of the peers' share.
  const auto acceptor = acceptors_.find(type);
  if (acceptor == acceptors_.end()) {
    log("no channel acceptors are registered for channel ", type, "; rejecting");
    boost::asio::post(io_context_, [reply = std::move(reply)] {
      reply(zt::ssh::open_administratively_prohibited, std::string(), std::string(), channel_params_t());
    });
    return;
  }
  // Counted from now until the channel goes, or the request is answered no.
  peer_channels_t::hold_t hold;
  // Without a registry of peers' channels the hold stays empty and only the link's own limit
  // applies.
  if (peer_channels_ != nullptr) {
    std::optional<peer_channels_t::hold_t> taken = peer_channels_->take(party, name, type);
    if (!taken) {
      log("the channels peers may hold are held; rejecting");
      return refuse_for_resources(std::move(reply));
    }
    hold = std::move(*taken);
  }
  auto pending = std::make_shared<channel_request_t::incoming_t>(
      channel_request_t::incoming_t{std::move(reply), std::move(hold)});
  // Listed before the acceptor is called, because it may accept or reject inside that very call.
  // The list owns the request, and the object given to the acceptor refers to it weakly.
  pending_incoming_.push_back(pending);
  acceptor->second->on_channel_request(type, data, channel_request_t(pending, std::prev(pending_incoming_.end())));
}

void link_t::refuse_for_resources(channel_reply_t reply) {
  boost::asio::post(io_context_, [reply = std::move(reply)] {
    reply(zt::ssh::open_resource_shortage,
          zt::ssh::make_open_channel_error_code(zt::ssh::open_resource_shortage).message(), std::string(),
          channel_params_t());
  });
}

void link_t::on_global_request(const std::string&, boost::asio::const_buffer,
                               zt::ssh::connection::connection_t::global_reply_t reply) {
  boost::asio::post(io_context_, [reply = std::move(reply)] { reply(false, std::string()); });
}

void link_t::on_error(const boost::system::error_code& error) { fail(error); }

void link_t::fail(const boost::system::error_code& code) {
  const auto error = std::make_exception_ptr(boost::system::system_error(code, "SSH connection"));
  if (connection_) {
    // Detaches the link: no further delegate call arrives.
    connection_->disconnect(disconnect_by_application, std::string());
    ended_connection_ = std::move(connection_);
  }
  pending_incoming_.clear();
  // The requests move to a local list, so callbacks below that ask for new channels cannot disturb
  // the walk; these new requests find no connection and are turned down.
  pending_outgoing_t outgoing;
  outgoing.swap(pending_outgoing_);
  // A channel that had a read under way hears the connection's error as its
  // read would have ended with it.
  end_all_channels(std::make_exception_ptr(boost::system::system_error(code)), error);
  for (auto& request : outgoing) {
    if (!request->callback) continue;
    auto callback = std::move(request->callback);
    callback(error, boost::asio::const_buffer(), channels_.end());
  }
  // Channels beyond this turn's share may still be waiting here, and their users hear of the end
  // after the link's delegate does.
  if (delegate_) delegate_->on_error(error);
}

void link_t::end_all_channels(std::exception_ptr reading, std::exception_ptr between) {
  // From now on end_some works through all remaining channels and no longer through the ending
  // list, whose entries are among them.
  ended_ = true;
  end_reading_ = std::move(reading);
  end_between_ = std::move(between);
  // As many as this turn has room for at once, the rest in later turns.
  while (!channels_.empty() && ends_.end_now()) finish_first();
  after_ends();
}

void link_t::finish_first() {
  channel_entry_t& entry = *channels_.front();
  // An entry that was already ending keeps its own error; the others get the one for a read under
  // way or the one for none.
  if (!entry.ending_) {
    entry.ending_ = true;
    entry.end_error_ = entry.receiving_ ? end_reading_ : end_between_;
  }
  entry.finish();
}

// Takes the next batch of endings and returns how many it managed. With 10 waiting and room for 4
// in each call, three calls end 4, 4 and 2. Emptiness is tested anew each time, as a user told of
// an end may close other channels.
std::size_t link_t::end_some(std::size_t most) {
  std::size_t ended = 0;
  if (ended_) {
    for (; ended < most && !channels_.empty(); ++ended) finish_first();
  } else {
    for (; ended < most && !ending_.empty(); ++ended) {
      channel_entry_t& entry = ending_.front();
      // Unlinked before finish, which destroys the entry.
      ending_.pop_front();
      entry.finish();
    }
  }
  after_ends();
  return ended;
}

void link_t::watch_message(channel_entry_t& entry, bool under_way) {
  // The end of a message can be reported when the entry is not on the list, so the hook is tested
  // first.
  if (!under_way) {
    if (entry.under_way_hook_.is_linked()) entry.under_way_hook_.unlink();
    return;
  }
  under_way_.push_back(entry);
  arm_message_timer();
}

void link_t::arm_message_timer() {
  // One timer serves all watched entries: it is not armed twice, and it rests while no message is
  // under way.
  if (message_timer_armed_ || under_way_.empty()) return;
  if (!message_timer_) message_timer_.emplace(io_context_);
  // A quarter of the allowed progress time, so a stall is noticed soon after it counts as one: 8
  // seconds would mean a look every 2, unless message_look_interval is shorter.
  const auto interval =
      std::min<std::chrono::steady_clock::duration>(message_look_interval, message_deadline_.progress() / 4);
  message_timer_armed_ = true;
  message_timer_->expires_after(interval);
  // The handler shares the flag that the destructor clears, and must read it before touching any
  // member, since the link may be gone.
  message_timer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    message_timer_armed_ = false;
    if (!ec) look_at_messages();
  });
}

void link_t::look_at_messages() {
  const auto now = io::message_deadline_t::clock_t::now();
  for (channel_entry_t& entry : under_way_) {
    const io::message_deadline_t& deadline = entry.stream_->deadline();
    const auto verdict = deadline.verdict(now);
    if (verdict == io::message_deadline_t::verdict_t::on_time) continue;
    // Not inside the walk: an ending channel's user may close others.
    boost::asio::post(io_context_, entry.wrap([&entry, error = io::late_message_error(deadline, verdict)] {
      entry.end(error);
    }));
  }
  // Armed again for as long as entries are watched, including late ones whose end is still queued.
  arm_message_timer();
}

void link_t::after_ends() {
  // While endings remain the link registers for another turn, and the ended connection is kept
  // until the last channel has gone.
  if (ended_ ? !channels_.empty() : !ending_.empty()) return ends_.wait(*this);
  // Its channels are gone: the connection that held their SSH channels goes
  // too, never inside one of its own callbacks.
  if (ended_ && ended_connection_) boost::asio::post(io_context_, [connection = std::move(ended_connection_)] {});
}

}  // namespace vx::link
