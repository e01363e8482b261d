/*
 * Sits between the packet layer and one service: it sorts incoming payloads, runs the key
 * exchanges and keeps service output back meanwhile. A payload goes from on_packet through
 * dispatch, which turns exceptions into a disconnect, to route and one of three handlers. Packets
 * are read one at a time: the next is requested once the current one is dealt with, and one that
 * nobody has asked for is held, which stops reading until request_packet or want_kex_packet. A
 * callback may destroy this object; the liveness cell tells the handlers that go on afterwards
 * whether it did.
 */
#include "ssh/transport_layer_impl.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/crypto.h>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/log.hpp"
#include "ssh/message_number.hpp"
#include "ssh/newkeys.hpp"
#include "ssh/out_payload.hpp"

namespace zt::ssh::transport {

namespace {

const std::string layer = "Transport layer";

void wipe(std::string& bytes) {
  // OPENSSL_cleanse, because a plain memset of bytes that are not read again may be optimized
  // away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool is_transport_message(unsigned char number) {
  // Numbers 3, 5 and 6 are left out and take the service path; 5 and 6 are SERVICE_REQUEST and
  // SERVICE_ACCEPT, which a service has to see.
  return number == msg_disconnect || number == msg_ignore || number == msg_debug || (number >= 7 && number <= 19);
}

// 20 to 29 negotiate algorithms (KEXINIT, NEWKEYS); 30 to 49 belong to the chosen exchange method.
bool is_kex_message(unsigned char number) { return number >= 20 && number <= 49; }

}  // namespace

transport_layer_impl_t::transport_layer_impl_t(boost::asio::io_context& io_context,
                                               transport_layer_t::delegate_t* service,
                                               std::unique_ptr<transport_t> transport, std::unique_ptr<kex_t> kex,
                                               std::unique_ptr<io::timer_t> rekey_timer, rekey_limits_t limits)
    : io_context_(io_context),
      service_(service),
      filter_(std::make_shared<const message_filter_t>(default_message_filter)),
      transport_(std::move(transport)),
      kex_(std::move(kex)),
      rekey_timer_(std::move(rekey_timer)),
      limits_(limits) {
  transport_->set_delegate(this);
  // Starts the chain of reads; later ones come from receive_next. The key exchange starts last,
  // and a failure in it reaches the service while this constructor is still running.
  transport_->receive();
  start_key_exchange();
}

transport_layer_impl_t::~transport_layer_impl_t() {
  if (transport_) disconnect(disconnect_by_application, "Disconnected by application");
  // Payloads still waiting may have come from send_sensitive, so their bytes are wiped before the
  // memory is freed.
  for (std::string& payload : held_back_) wipe(payload);
  held_back_.clear();
  rekey_timer_.reset();
  kex_.reset();
  filter_.reset();
}

const std::string& transport_layer_impl_t::session_id() const {
  // Returned once a failure or the peer's disconnect has dropped kex_; static, so that the
  // reference stays valid.
  static const std::string none;
  return kex_ ? kex_->session_id() : none;
}

std::uint32_t transport_layer_impl_t::disconnect_reason_of(const boost::system::error_code& error) {
  if (error.category() == error_category()) {
    switch (error.value()) {
      case protocol_error:
        return disconnect_protocol_error;
      case mac_error:
        return disconnect_mac_error;
      default:
        return disconnect_by_application;
    }
  }
  // Operating system errors, such as a reset connection. Other categories fall through, among them
  // the generic io_error that transport_impl_t reports for an exception.
  if (error.category() == boost::system::system_category()) return disconnect_connection_lost;
  return disconnect_by_application;
}

// Receiving

void transport_layer_impl_t::on_packet(const char* payload, std::size_t size) { dispatch(payload, size); }

void transport_layer_impl_t::dispatch(const char* payload, std::size_t size) {
  // Taken before routing: if a callback destroys this object and an exception follows, fail must
  // not be called on it.
  const cell_t cell = liveness_cell();
  // Whatever goes wrong with one peer's message ends that connection only.
  try {
    route(payload, size);
  } catch (const exception_t& error) {
    if (*cell) fail(error);
  } catch (const std::exception& error) {
    if (*cell) fail(exception_t::protocol_error(error.what(), layer));
  } catch (...) {
    if (*cell) fail(exception_t::protocol_error("Unexpected exception", layer));
  }
}

void transport_layer_impl_t::route(const char* payload, std::size_t size) {
  // A local reference keeps a filter alive that replaces itself while it runs.
  const std::shared_ptr<const message_filter_t> filter = filter_;
  // An empty std::function would throw when called, so it is skipped. A filtered packet still has
  // to trigger the next read, or the connection would stall.
  if (*filter && (*filter)(boost::asio::const_buffer(payload, size)) == filter_out) {
    log(log_transport, 2, transport_prefix, "packet filtered out");
    receive_next();
    return;
  }
  const unsigned char number = util::in_payload_t(payload, size).peek_byte();
  if (is_transport_message(number)) {
    on_transport_message(number, payload, size);
  } else if (is_kex_message(number)) {
    on_kex_message(payload, size);
  } else {
    on_service_message(payload, size);
  }
}

void transport_layer_impl_t::on_transport_message(unsigned char number, const char* payload, std::size_t size) {
  util::in_payload_t in(payload, size);
  in.skip(1);
  switch (number) {
    case msg_ignore: {
      // Ignored whatever it carries (RFC 4253 section 11.2): some peers send
      // raw bytes instead of a string. Well formed, its string's size is logged.
      std::size_t ignored = in.remaining().size();
      // With 7 bytes left, a length field of 3 fits (7 - 4) and 3 is logged; with any other length
      // the raw 7 is logged. Fewer than 4 bytes cannot hold a length field.
      if (ignored >= 4) {
        const std::size_t length = util::in_payload_t(in.remaining()).read_uint32();
        if (length == ignored - 4) ignored = length;
      }
      log(log_transport, 2, transport_prefix, "SSH_MSG_IGNORE received (", ignored, " bytes)");
      receive_next();
      return;
    }
    case msg_debug: {
      const bool always_display = in.read_bool();
      const std::string_view message = in.read_string_view();
      in.read_string_view();  // language tag
      if (!in.empty()) throw exception_t::invalid_message_format(layer);
      // With always_display set, the log level does not matter, only log_sink_set does.
      if (always_display ? detail::log_sink_set : log_enabled(log_transport, 1)) {
        std::string line(transport_prefix);
        line.append("SSH_MSG_DEBUG received: ").append(printable(message));
        detail::log_write(line);
      }
      receive_next();
      return;
    }
    case msg_disconnect: {
      const std::uint32_t reason = in.read_uint32();
      // Only logged and reported from here on: escaped once for every line it reaches.
      std::string description = printable(in.read_string_view());
      in.read_string_view();  // language tag
      if (!in.empty()) throw exception_t::invalid_message_format(layer);
      if (log_enabled(log_transport, 1)) {
        if (description.empty()) {
          log(log_transport, 1, transport_prefix, "disconnect received: ", reason);
        } else {
          log(log_transport, 1, transport_prefix, "disconnect received: ", reason, " (", description, ")");
        }
      }
      // The peer has ended the connection, so the transport is released without a disconnect
      // message in reply, and no further read is requested.
      release_transport();
      kex_.reset();
      notify_error(exception_t(make_disconnect_error_code(static_cast<int>(reason)), reason, std::move(description)));
      return;
    }
    default:
      // Reached for 7 to 19, EXT_INFO (7) among them; skipping them keeps the connection up.
      log(log_transport, 1, transport_prefix, "Ignoring unexpected transport packet: ", static_cast<unsigned>(number));
      receive_next();
      return;
  }
}

void transport_layer_impl_t::on_kex_message(const char* payload, std::size_t size) {
  if (!kex_) throw exception_t::unexpected_message(util::in_payload_t(payload, size).peek_byte(), layer);
  const cell_t cell = liveness_cell();
  if (kex_running_) {
    // Returning without receive_next leaves the packet in place until want_kex_packet asks for it.
    if (!kex_wants_packet_) {
      hold(payload, size);
      return;
    }
    // Cleared before the call, because handle_packet may itself ask for the following packet.
    kex_wants_packet_ = false;
    if (util::in_payload_t(payload, size).peek_byte() == msg_kexinit) peer_kexinit_seen_ = true;
    log(log_transport, 3, transport_prefix, "passing received packet to the KEX");
    kex_->handle_packet(payload, size);
  } else {
    // The peer starts a key exchange with its KEXINIT.
    begin_key_exchange();
    peer_kexinit_seen_ = true;
    kex_->start_passive(this, payload, size);
  }
  // The KEX may have failed during the call and led the service to destroy this object.
  if (*cell) receive_next();
}

void transport_layer_impl_t::on_service_message(const char* payload, std::size_t size) {
  // Nobody asks for it before the first exchange is over: held, it would
  // stop all reading (a DISCONNECT included) until some deadline.
  if (!first_kex_done_) throw exception_t::unexpected_message(util::in_payload_t(payload, size).peek_byte(), layer);
  // The test is for the peer's KEXINIT, not kex_running_: service messages the peer sent before
  // its own KEXINIT may still arrive after this side has started an exchange.
  if (peer_kexinit_seen_) throw exception_t::protocol_error("Service message during key exchange", layer);
  if (!service_wants_packet_ || service_ == nullptr) {
    hold(payload, size);
    return;
  }
  // Cleared first, so that a request_packet made inside on_packet counts for the next message.
  service_wants_packet_ = false;
  log(log_transport, 3, transport_prefix, "passing received packet to the service");
  const cell_t cell = liveness_cell();
  service_->on_packet(payload, size);
  if (*cell) receive_next();
}

void transport_layer_impl_t::hold(const char* payload, std::size_t size) {
  log(log_transport, 3, transport_prefix, "saving the packet as pending");
  // Only the pointer is kept, not the bytes: they lie in the receive buffer and last until the
  // next receive. Callers therefore return without receive_next, which is also why one slot is
  // enough.
  pending_ = true;
  pending_data_ = payload;
  pending_size_ = size;
}

void transport_layer_impl_t::request_packet() {
  service_wants_packet_ = true;
  log(log_transport, 3, transport_prefix, "service requested a packet");
  redispatch_pending();
}

void transport_layer_impl_t::want_kex_packet() {
  kex_wants_packet_ = true;
  log(log_transport, 3, transport_prefix, "KEX requested a packet");
  redispatch_pending();
}

void transport_layer_impl_t::redispatch_pending() {
  if (!pending_) return;
  log(log_transport, 3, transport_prefix, "have pending packet");
  // Never back into the requester from inside its own request.
  boost::asio::post(io_context_, wrap([this] {
                      // Checked again because things may have changed since posting: two requests
                      // in a row post two handlers, and the second can find the packet already
                      // taken.
                      if (!transport_ || !pending_) return;
                      pending_ = false;
                      // Routed afresh, so the filter and key exchange state of this moment decide
                      // what happens to it.
                      dispatch(pending_data_, pending_size_);
                    }));
}

void transport_layer_impl_t::receive_next() {
  // The handler that just ran may have disconnected and released the transport.
  if (transport_) transport_->receive();
}

// Sending

void transport_layer_impl_t::hold_back(std::string payload) {
  log(log_transport, 3, transport_prefix, "will send service packet (", payload.size(), " bytes) once key exchange finishes");
  // kex_done releases the same payload.size() later, so the two counts have to match.
  transport_->hold_output(payload.size());
  held_back_.push_back(std::move(payload));
}

void transport_layer_impl_t::send(std::string payload) {
  // After a disconnect, payloads are dropped without an error.
  if (!transport_) return;
  if (kex_running_) return hold_back(std::move(payload));
  log(log_transport, 3, transport_prefix, "sending service packet (", payload.size(), " bytes)");
  transport_->send(payload);
}

void transport_layer_impl_t::send_sensitive(std::string& payload) {
  // Held back like any other service packet: between KEXINIT and NEWKEYS only
  // transport messages may pass, and during a rekey it would go out under keys
  // the peer has already left behind.
  if (transport_) {
    if (kex_running_) {
      // hold_back takes its parameter by value, so this makes a copy, which kex_done wipes after
      // sending.
      hold_back(payload);
    } else {
      log(log_transport, 3, transport_prefix, "sending service packet (", payload.size(), " bytes)");
      transport_->send(payload);
    }
  }
  // Wiped on every path, also when there is no transport and nothing was sent.
  wipe(payload);
}

void transport_layer_impl_t::send_kex_packet(std::string payload) {
  log(log_transport, 3, transport_prefix, "sending KEX packet (", payload.size(), " bytes)");
  // Bypasses the hold on service output, since the exchange could not finish without its own
  // packets.
  if (transport_) transport_->send(payload);
}

void transport_layer_impl_t::set_message_filter(message_filter_t filter) {
  log(log_transport, 2, transport_prefix, "setting a message filter");
  // A filter that is running keeps itself alive through route's reference.
  filter_ = std::make_shared<const message_filter_t>(std::move(filter));
}

void transport_layer_impl_t::disconnect(std::uint32_t reason, const std::string& description) {
  // A repeated call does nothing, so the destructor can follow an earlier failure without sending
  // a second message.
  if (!transport_) return;
  if (log_enabled(log_transport, 1)) {
    if (description.empty()) {
      log(log_transport, 1, transport_prefix, "disconnecting: ", reason);
    } else {
      log(log_transport, 1, transport_prefix, "disconnecting: ", reason, " (", description, ")");
    }
  }
  util::out_payload_t out;
  out.put_byte(msg_disconnect);
  out.put_uint32(reason);
  out.put_string(description);
  // The empty language tag that ends SSH_MSG_DISCONNECT.
  out.put_string("");
  // No rekey may start behind the last message.
  transport_->set_send_limit(0);
  transport_->send(out.bytes());
  release_transport();
}

void transport_layer_impl_t::release_transport() {
  if (!transport_) return;
  // A held packet points into the buffer of the transport that is being given up.
  pending_ = false;
  transport_->set_delegate(nullptr);
  // What is queued is still written, then the socket closes.
  transport_->stop();
  // The packet layer may be the caller that got us here.
  boost::asio::post(io_context_, [transport = std::move(transport_)] {});
}

// Key exchange

void transport_layer_impl_t::begin_key_exchange() {
  kex_running_ = true;
  // One timer has two uses: the deadline of a running exchange and, once kex_done restarts it, the
  // wait for the next rekey. on_timer tells them apart by kex_running_.
  rekey_timer_->start(limits_.kex_timeout, wrap([this] { on_timer(); }));
}

void transport_layer_impl_t::start_key_exchange() {
  if (kex_running_ || !kex_) return;
  // kex_running_ has to be set before start_active: if the KEX's own packets use up the send
  // limit, on_send_limit_reached comes back here and must find an exchange running.
  begin_key_exchange();
  const cell_t cell = liveness_cell();
  // The constructor and the timer do not come through dispatch, so exceptions are caught here as
  // well.
  try {
    kex_->start_active(this);
  } catch (const exception_t& error) {
    if (*cell) fail(error);
  } catch (const std::exception& error) {
    if (*cell) fail(exception_t::protocol_error(error.what(), layer));
  }
}

void transport_layer_impl_t::kex_done(newkeys_t keys, std::string exchange_hash) {
  wipe(exchange_hash);
  // Cleared before the flush below, whose loop takes a set flag to mean that a new exchange has
  // begun.
  kex_running_ = false;
  peer_kexinit_seen_ = false;
  first_kex_done_ = true;
  if (!transport_) return;
  // Has to come before the flush, or the held-back payloads would go out under the old keys.
  transport_->take_new_keys(std::move(keys));
  // A send limit that runs out while flushing starts the next exchange; what
  // is left then waits for that one.
  while (!held_back_.empty() && !kex_running_ && transport_) {
    std::string& payload = held_back_.front();
    log(log_transport, 3, transport_prefix, "sending queued service packet (", payload.size(), " bytes)");
    transport_->release_held_output(payload.size());
    transport_->send(payload);
    wipe(payload);
    held_back_.pop_front();
  }
  const cell_t cell = liveness_cell();
  if (service_ != nullptr) service_->on_kex_done();
  // on_kex_done may have destroyed this object or disconnected.
  if (!*cell || !transport_) return;
  // The interval is counted in milliseconds, and the division drops the rest: 90500 is logged as
  // 90 seconds.
  log(log_transport, 3, transport_prefix, "will rekey after ", limits_.interval.count() / 1000, " seconds or once ",
      limits_.volume, " bytes are sent");
  rekey_timer_->start(limits_.interval, wrap([this] { on_timer(); }));
  // The transport counts this down to zero and then stays disarmed, so each finished exchange arms
  // it again.
  transport_->set_send_limit(limits_.volume);
}

void transport_layer_impl_t::kex_failed(const zt::ssh::exception_t& error) {
  disconnect(error.disconnect_reason(), error.description());
  // The key exchange is the caller.
  if (kex_) boost::asio::post(io_context_, [kex = std::move(kex_)] {});
  // Comes last, as the service may destroy this object in on_error.
  notify_error(error);
}

void transport_layer_impl_t::on_timer() {
  if (!transport_) return;
  if (kex_running_) {
    log(log_transport, 1, transport_prefix, "key exchange not finished within ", limits_.kex_timeout.count() / 1000,
        " seconds");
    fail(exception_t::protocol_error("Key exchange timed out", layer));
    return;
  }
  log(log_transport, 1, transport_prefix, "rekey timer expired");
  start_key_exchange();
}

void transport_layer_impl_t::on_send_limit_reached() {
  log(log_transport, 1, transport_prefix, "traffic counter hit the limit of ", limits_.volume, " bytes");
  // Does nothing if an exchange is already running, for instance one the peer began.
  start_key_exchange();
}

// Failures

void transport_layer_impl_t::on_error(const boost::system::error_code& error) {
  const std::uint32_t reason = disconnect_reason_of(error);
  // After a socket error transport_impl_t has already dropped its I/O, so no message is written
  // and the call just releases the transport. After a framing or MAC error the I/O is still there
  // and the peer is told the reason.
  disconnect(reason, std::string());
  kex_.reset();
  notify_error(exception_t(error, reason, std::string()));
}

void transport_layer_impl_t::fail(const zt::ssh::exception_t& error) {
  // The peer is told first, then the service: once on_error has run, this object may be gone.
  disconnect(error.disconnect_reason(), error.description());
  kex_.reset();
  notify_error(error);
}

void transport_layer_impl_t::notify_error(const zt::ssh::exception_t& error) {
  if (service_ != nullptr) service_->on_error(error);
}

void transport_layer_impl_t::on_output_drained() {
  if (service_ != nullptr) service_->on_output_drained();
}

}  // namespace zt::ssh::transport
