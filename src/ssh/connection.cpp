/*
 * Speaks the connection protocol over one transport: handles each incoming packet by its number,
 * asks for the next once that is done, and leaves messages for open channels to channels_. Global
 * requests and channel opens reach the user's delegate with a reply function that may be called
 * later. User code may destroy the connection, so code that goes on after it checks a copy of the
 * liveness cell. A null transport_ means the connection has ended; the ending paths release it
 * first, then end the channels, then drop what is pending.
 */
#include "ssh/connection.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/extension_domain.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/timer_impl.hpp"

namespace zt::ssh::connection {

const std::string service_name = "ssh-connection";
const std::string keepalive_request_name = extension_name("keep-alive");

namespace {

constexpr const char* prefix = "Connection: ";

boost::asio::const_buffer buffer_of(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

connection_t::connection_t(boost::asio::io_context& io_context,
                           std::unique_ptr<transport::transport_layer_t> transport)
    : io_context_(io_context), transport_(std::move(transport)), channels_(io_context, this) {}

connection_t::connection_t(boost::asio::io_context& io_context,
                           std::unique_ptr<transport::transport_layer_t> transport, delegate_t* delegate)
    : connection_t(io_context, std::move(transport)) {
  start(delegate);
}

connection_t::~connection_t() {
  if (transport_) disconnect(disconnect_by_application, std::string());
}

void connection_t::start(delegate_t* delegate) {
  delegate_ = delegate;
  if (!transport_) return;
  transport_->set_service_delegate(this);
  transport_->request_packet();
  if (keepalive_timer_) run_keepalive_timer();
}

void connection_t::set_local_id_limit(std::uint32_t limit) { local_ids_.set_limit(limit); }

// Packets

void connection_t::on_packet(const char* payload, std::size_t size) {
  // Held on the stack because a handler may destroy this connection; the members must not be read
  // until the cell has shown it is alive. If dispatch throws, no further packet is requested.
  const cell_t cell = liveness_cell();
  dispatch(payload, size);
  // One packet at a time: the next only once this one is fully handled.
  if (*cell != nullptr && transport_) transport_->request_packet();
}

void connection_t::dispatch(const char* payload, std::size_t size) {
  const unsigned char number = util::in_payload_t(payload, size).read_byte();
  const char* body = payload + 1;
  // The payload must hold at least the number byte: with size 0 this would wrap to the largest
  // size_t. A 5-byte payload leaves a 4-byte body.
  const std::size_t body_size = size - 1;
  switch (number) {
    case msg_global_request:
      return handle_global_request(body, body_size);
    case msg_request_success:
      return handle_request_success(body, body_size);
    case msg_request_failure:
      return handle_request_failure(body, body_size);
    case msg_channel_open:
      return handle_channel_open(body, body_size);
    case msg_channel_open_confirmation:
      return handle_open_confirmation(body, body_size);
    case msg_channel_open_failure:
      return handle_open_failure(body, body_size);
    // These messages name a channel that is already open, so the map handles them. Opens and their
    // answers are handled above, since no entry exists at that point.
    case msg_channel_window_adjust:
      return channels_.handle_window_adjust(body, body_size);
    case msg_channel_data:
      return channels_.handle_data(body, body_size);
    case msg_channel_extended_data:
      return channels_.handle_extended_data(body, body_size);
    case msg_channel_eof:
      return channels_.handle_eof(body, body_size);
    case msg_channel_close:
      return channels_.handle_close(body, body_size);
    case msg_channel_request:
      return channels_.handle_request(body, body_size);
    case msg_channel_success:
      return channels_.handle_success(body, body_size);
    case msg_channel_failure:
      return channels_.handle_failure(body, body_size);
    default:
      throw exception_t::unexpected_message(number, service_name);
  }
}

void connection_t::send_packet(std::string payload) {
  if (transport_) transport_->send(std::move(payload));
}

void connection_t::on_output_drained() {
  if (delegate_ != nullptr) delegate_->on_output_drained();
}

// Global requests

void connection_t::handle_global_request(const char* data, std::size_t size) {
  const global_request_t message = parse_global_request({data, size});
  log(log_connection, 2, prefix, "received SSH_MSG_GLOBAL_REQUEST (type=", peer(message.name),
      ", want_reply=", message.want_reply ? 1 : 0, ", +", message.data.size(), " request-specific bytes)");
  auto record = std::make_unique<incoming_global_request_t>();
  record->want_reply = message.want_reply;
  incoming_global_request_t* const place = record.get();
  // Queued before the delegate is told, and also when no reply is wanted, so the queue follows the
  // order of arrival.
  incoming_global_requests_.push_back(std::move(record));
  // All copies of the function share one flag, so only the first call counts; a later one could
  // name a record already freed. The cell is tested first because the connection may be gone.
  global_reply_t reply = [this, cell = liveness_cell(), place, called = std::make_shared<bool>(false)](
                             bool success, std::string data) {
    if (*cell == nullptr || std::exchange(*called, true)) return;
    reply_to_global_request(place, success, std::move(data));
  };
  if (delegate_ == nullptr) {
    reply(false, std::string());
    return;
  }
  // The name is copied, but the data is valid only during this call; a delegate that replies later
  // must copy what it needs.
  delegate_->on_global_request(std::string(message.name), buffer_of(message.data), std::move(reply));
}

// Marks the record, then sends whatever is ready at the head of the queue. If A, B and C came in
// and B is answered first, A is still open and nothing goes out; once A is answered, both replies
// leave, A before B, and C waits.
void connection_t::reply_to_global_request(incoming_global_request_t* record, bool success, std::string data) {
  // Records are gone once the connection has ended.
  if (!transport_) return;
  log(log_connection, 3, prefix, "global request handled");
  record->done = true;
  record->success = success;
  record->data = std::move(data);
  // Replies leave in the order the requests came, whoever answered first.
  while (!incoming_global_requests_.empty() && incoming_global_requests_.front()->done) {
    const std::unique_ptr<incoming_global_request_t> front = std::move(incoming_global_requests_.front());
    incoming_global_requests_.pop_front();
    // A request without want_reply gets no packet, yet until it is done it holds back the replies
    // behind it.
    if (!front->want_reply) continue;
    if (front->success) {
      log(log_connection, 2, prefix, "sending SSH_MSG_REQUEST_SUCCESS (+", front->data.size(),
          " request-specific bytes)");
      send_packet(build_request_success(front->data));
    } else {
      log(log_connection, 2, prefix, "sending SSH_MSG_REQUEST_FAILURE");
      send_packet(build_request_failure());
    }
  }
}

void connection_t::send_global_request(const std::string& name, boost::asio::const_buffer data,
                                       global_request_reply_t reply) {
  // After the end the request is dropped and reply is not called.
  if (!transport_) return;
  const bool want_reply = static_cast<bool>(reply);
  log(log_connection, 2, prefix, "sending SSH_MSG_GLOBAL_REQUEST (type=", name, ", want_reply=", want_reply ? 1 : 0,
      ", +", data.size(), " request-specific bytes)");
  // The answer carries no id, so it is matched by order alone: one callback is queued for each
  // request that wants a reply, in the order they are sent.
  if (want_reply) global_request_replies_.push_back(std::move(reply));
  send_packet(build_global_request(name, want_reply, {static_cast<const char*>(data.data()), data.size()}));
}

void connection_t::handle_request_success(const char* data, std::size_t size) {
  log(log_connection, 2, prefix, "received SSH_MSG_REQUEST_SUCCESS (+", size, " request-specific bytes)");
  if (global_request_replies_.empty()) {
    log(log_connection, 1, prefix, "error: unexpected SSH_MSG_REQUEST_SUCCESS");
    throw exception_t::unexpected_message(msg_request_success, service_name);
  }
  // Taken off the queue before it runs, so a callback that ends the connection, which clears the
  // queue, is not destroyed while it runs.
  global_request_reply_t reply = std::move(global_request_replies_.front());
  global_request_replies_.pop_front();
  reply(true, boost::asio::const_buffer(data, size));
}

void connection_t::handle_request_failure(const char* data, std::size_t size) {
  log(log_connection, 2, prefix, "received SSH_MSG_REQUEST_FAILURE (+", size, " request-specific bytes)");
  if (global_request_replies_.empty()) {
    log(log_connection, 1, prefix, "error: unexpected SSH_MSG_REQUEST_FAILURE");
    throw exception_t::unexpected_message(msg_request_failure, service_name);
  }
  parse_request_failure({data, size});
  global_request_reply_t reply = std::move(global_request_replies_.front());
  global_request_replies_.pop_front();
  reply(false, boost::asio::const_buffer());
}

// Channel opens

void connection_t::open_channel(open_request_t request, open_completion_t completion) {
  if (!transport_) {
    // Completions are never lost: the caller hears of the end here too.
    boost::asio::post(io_context_, [completion = std::move(completion)] {
      if (completion) completion(open_connect_failed, "Connection has ended", {}, nullptr);
    });
    return;
  }
  util::local_id_t local_id = local_ids_.allocate();
  if (!local_id.valid()) {
    // Posted, not called, so the caller is not re-entered before open_channel returns.
    boost::asio::post(io_context_, [completion = std::move(completion)] {
      if (completion) {
        completion(open_resource_shortage, make_open_channel_error_code(open_resource_shortage).message(), {},
                   nullptr);
      }
    });
    return;
  }
  const std::uint32_t id = local_id.value();
  log(log_connection, 2, prefix, "sending SSH_MSG_CHANNEL_OPEN (type=", request.type, ", sender_channel=", id,
      ", local_window=", request.params.window(), ", local_max_packet_size=", request.params.max_packet(), ", +",
      request.data.size(), " channel-specific bytes)");
  // Stored before the packet goes out, under the id the peer will name in its answer. The local id
  // and our window limits wait here until the channel exists.
  pending_opens_.emplace(id, pending_open_t{std::move(completion), std::move(local_id), request.params});
  send_packet(build_channel_open(request.type, id, request.params.window(), request.params.max_packet(),
                                 request.data));
}

// Each open can be answered once: the entry is erased here, so a second answer finds nothing and
// throws, like one for an id never opened. The returned value owns the local id.
connection_t::pending_open_t connection_t::take_pending_open(std::uint32_t local_id) {
  const auto it = pending_opens_.find(local_id);
  if (it == pending_opens_.end()) {
    log(log_connection, 1, prefix, "error: channel ", local_id, " not found");
    throw exception_t::channel_not_found(local_id);
  }
  pending_open_t pending = std::move(it->second);
  pending_opens_.erase(it);
  return pending;
}

void connection_t::handle_open_confirmation(const char* data, std::size_t size) {
  const open_confirmation_t message = parse_open_confirmation({data, size});
  if (message.max_packet == 0) throw exception_t::protocol_error("Invalid channel maximum packet size", service_name);
  log(log_connection, 2, prefix, "received SSH_MSG_CHANNEL_OPEN_CONFIRMATION (recepient_channel=", message.recipient,
      ", sender_channel=", message.sender, ", remote_window_size=", message.window,
      ", remote_max_packet_size=", message.max_packet, ", +", message.data.size(), " channel-specific bytes)");
  pending_open_t pending = take_pending_open(message.recipient);
  // The local id moves from the pending open into the map's entry, so it stays taken throughout.
  // The peer's sender number becomes the remote id that our messages carry.
  std::unique_ptr<channel_t> channel = channels_.add_channel(
      std::move(pending.local_id), message.sender, pending.local, channel_params_t(message.window, message.max_packet));
  if (pending.completion) pending.completion(open_no_error, std::string(), buffer_of(message.data), std::move(channel));
}

void connection_t::handle_open_failure(const char* data, std::size_t size) {
  const open_failure_t message = parse_open_failure({data, size});
  log(log_connection, 2, prefix, "received SSH_MSG_CHANNEL_OPEN_FAILURE (recepient_channel=", message.recipient,
      ", reason=", message.reason, ", description='", peer(message.description), "', +language_tag)");
  // Only the completion is kept; the rest of the pending open dies with this statement, which
  // frees the local id before the completion runs.
  open_completion_t completion = take_pending_open(message.recipient).completion;
  // The opener shows the description in its own lines: escaped here, once.
  if (completion) completion(message.reason, printable(message.description), {}, nullptr);
}

void connection_t::handle_channel_open(const char* data, std::size_t size) {
  const channel_open_t message = parse_channel_open({data, size});
  if (message.max_packet == 0) throw exception_t::protocol_error("Invalid channel maximum packet size", service_name);
  log(log_connection, 2, prefix, "received SSH_MSG_CHANNEL_OPEN (sender_channel=", message.sender,
      ", remote_window_size=", message.window, ", remote_max_packet_size=", message.max_packet, ", +",
      message.data.size(), " channel-specific bytes)");
  const std::uint32_t peer_channel = message.sender;
  const channel_params_t remote(message.window, message.max_packet);
  channel_reply_t reply = [this, cell = liveness_cell(), peer_channel, remote,
                           called = std::make_shared<bool>(false)](unsigned reason, std::string description,
                                                                   std::string data,
                                                                   channel_params_t local) -> std::unique_ptr<channel_t> {
    if (*cell == nullptr || std::exchange(*called, true)) return nullptr;
    return reply_to_open(peer_channel, remote, reason, description, data, local);
  };
  if (delegate_ == nullptr) {
    reply(open_administratively_prohibited, std::string(), std::string(), channel_params_t());
    return;
  }
  delegate_->on_channel_request(std::string(message.type), buffer_of(message.data), std::move(reply));
}

// The delegate must expect null even when it accepted: the connection may have ended, or no local
// id may be left.
std::unique_ptr<channel_t> connection_t::reply_to_open(std::uint32_t peer_channel, const channel_params_t& remote,
                                                       unsigned reason, const std::string& description,
                                                       const std::string& data, const channel_params_t& local) {
  if (!transport_) return nullptr;
  util::local_id_t local_id;
  if (reason == open_no_error) {
    local_id = local_ids_.allocate();
    if (!local_id.valid()) {
      log(log_connection, 1, prefix, "error: no local channel ID left for the channel of ", peer_channel);
      // Turns the acceptance into a refusal. The second pass has a reason other than
      // open_no_error, so it skips the allocation and cannot recurse again.
      return reply_to_open(peer_channel, remote, open_resource_shortage,
                           make_open_channel_error_code(open_resource_shortage).message(), std::string(), local);
    }
  }
  if (reason != open_no_error) {
    log(log_connection, 2, prefix, "sending SSH_MSG_CHANNEL_FAILURE (recepient_channel=", peer_channel,
        ", reason=", reason, ", description='", description, "', language_tag='')");
    send_packet(build_open_failure(peer_channel, reason, description));
    return nullptr;
  }
  const std::uint32_t id = local_id.value();
  // The entry is in the map before the confirmation leaves, so the peer's first message for this
  // id finds it.
  std::unique_ptr<channel_impl_t> channel = channels_.add_channel(std::move(local_id), peer_channel, local, remote);
  log(log_connection, 2, prefix, "sending SSH_MSG_CHANNEL_OPEN_CONFIRMATION (recepient_channel=", peer_channel,
      ", sender_channel=", id, ", local_window=", local.window(), ", local_max_packet_size='", local.max_packet(),
      ", +", data.size(), " channel-specific bytes)");
  send_packet(build_open_confirmation(peer_channel, id, local.window(), local.max_packet(), data));
  return channel;
}

// Keep-alive

void connection_t::set_keepalive_parameters(std::chrono::milliseconds interval, unsigned long maximum) {
  keepalive_interval_ = interval;
  keepalive_maximum_ = maximum;
  keepalive_count_ = 0;
  // An interval of 0 turns keep-alive off and puts the default filter back in place of the
  // counting one.
  if (interval.count() == 0) {
    keepalive_timer_.reset();
    if (transport_) transport_->set_message_filter(transport::transport_layer_t::default_message_filter);
    return;
  }
  keepalive_timer_ = std::make_unique<io::timer_impl_t>(io_context_);
  if (!transport_) return;
  install_keepalive_filter();
  run_keepalive_timer();
}

void connection_t::install_keepalive_filter() {
  // Any packet at all shows that the peer is there.
  transport_->set_message_filter([this, cell = liveness_cell()](boost::asio::const_buffer) {
    if (*cell != nullptr) keepalive_count_ = 0;
    return transport::transport_layer_t::process;
  });
}

void connection_t::run_keepalive_timer() {
  keepalive_timer_->start(keepalive_interval_, wrap([this] { on_keepalive_timer(); }));
}

// Counts intervals without a packet. With a maximum of 3 and a silent peer, firings 1 to 3 each
// send a request and the fourth ends the connection, so at 10 seconds an interval that takes 40.
// With a maximum of 0 the first firing ends it and no request is sent.
void connection_t::on_keepalive_timer() {
  if (!transport_) return;
  ++keepalive_count_;
  // The empty callback below matters: it makes want_reply true, and without it the peer would owe
  // no answer.
  if (keepalive_count_ <= keepalive_maximum_) {
    // Whatever the answer, its arrival resets the count.
    send_global_request(keepalive_request_name, boost::asio::const_buffer(),
                        [](bool, boost::asio::const_buffer) {});
    run_keepalive_timer();
    return;
  }
  log(log_connection, 1, prefix, "error: no answer to ", keepalive_maximum_, " keep-alive requests");
  end(make_disconnect_error_code(disconnect_connection_lost));
}

// The end

void connection_t::on_error(const zt::ssh::exception_t& error) {
  if (log_enabled(log_connection, 1)) {
    log(log_connection, 1, prefix, "error: ", error.code().message(), error.description().empty() ? "" : " (",
        error.description(), error.description().empty() ? "" : ")");
  }
  keepalive_timer_.reset();
  end(error.code());
}

// Handlers run in here, so the order counts: the transport goes first, which leaves nothing to
// send on, then the channels hear of the error, then the delegate. The cell is tested after each
// of the two, as either may destroy the connection.
void connection_t::end(const boost::system::error_code& error) {
  release_transport();
  const cell_t cell = liveness_cell();
  end_channels(error);
  if (*cell == nullptr) return;
  delegate_t* const delegate = std::exchange(delegate_, nullptr);
  if (delegate != nullptr) delegate->on_error(error);
  if (*cell == nullptr) return;
  drop_pending_state();
}

void connection_t::disconnect(std::uint32_t reason, std::string text) {
  // The user asked for this end and gets no on_error for it, even when the transport is already
  // gone.
  delegate_ = nullptr;
  if (!transport_) return;
  keepalive_timer_.reset();
  transport_->disconnect(reason, text);
  release_transport();
  const cell_t cell = liveness_cell();
  end_channels(make_error_code(canceled));
  if (*cell == nullptr) return;
  drop_pending_state();
}

void connection_t::end_channels(const boost::system::error_code& error) {
  // With leave_channels_ set the channels are not told of the error and only lose their way to
  // send; otherwise each one still in use is finished with it.
  if (leave_channels_) return channels_.detach();
  channels_.fail_all(error);
}

void connection_t::release_transport() {
  if (!transport_) return;
  // The transport lives on until the posted handler is destroyed, and must not call back into this
  // object meanwhile.
  transport_->set_service_delegate(nullptr);
  // The transport may be the caller that got us here.
  boost::asio::post(io_context_, [transport = std::move(transport_)] {});
}

// Comes last, when the handlers have run. Clearing the pending opens frees their local ids. Reply
// functions still held by the user now point at freed records, which is why
// reply_to_global_request checks transport_ before touching one.
void connection_t::drop_pending_state() {
  incoming_global_requests_.clear();
  global_request_replies_.clear();
  pending_opens_.clear();
}

}  // namespace zt::ssh::connection
