/*
 * Translates between the uplink's calls and the messages on one channel. Outgoing calls wrap their
 * payload in a ClientMessage and pass through send_message(); incoming bytes are parsed in
 * on_message() and routed by dispatch() to the engine base or the owner. A failure on either the
 * link or a message ends in on_error(), which drops the link before telling the owner.
 */
#include "vx/channel/engine/requesting/uplink_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "remote_engine/trace_settings.hpp"
#include "vx/channel/engine/protocol.hpp"

namespace vx::channel::engine {

bool uplink_ipc_t::trace = false;

namespace {

constexpr const char* prefix = "ENGINE channel uplink: ";

// Checked before dumping a message, so the text is built only when it will be logged.
bool tracing() { return uplink_ipc_t::trace && util::log_enabled(util::log_debug); }

}  // namespace

uplink_ipc_t::delegate_t::~delegate_t() = default;

uplink_ipc_t::uplink_ipc_t(remote_engine::ipc_t::delegate_t& engine, delegate_t& owner,
                           std::unique_ptr<io::message_stream_t> stream)
    : remote_engine::ipc_t(engine), owner_(owner), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream))) {}

uplink_ipc_t::~uplink_ipc_t() = default;

void uplink_ipc_t::send(zt::ShellToEngine envelope, const account_t&) {
  ClientMessage message;
  // Swapping moves the contents out of the by-value argument without a deep copy; the account is
  // not sent.
  message.mutable_engine()->Swap(&envelope);
  send_message(message);
}

void uplink_ipc_t::send_aux_start_session(const std::string& id, StartSession start) {
  ClientMessage message;
  ClientAuxMessage& aux = *message.mutable_aux();
  aux.set_id(id);
  aux.mutable_start_session()->Swap(&start);
  send_message(message);
}

void uplink_ipc_t::send_aux_data(const std::string& id, Data data, std::function<void()> written) {
  ClientMessage message;
  ClientAuxMessage& aux = *message.mutable_aux();
  aux.set_id(id);
  aux.mutable_data()->Swap(&data);
  send_message(message, std::move(written));
}

void uplink_ipc_t::send_aux_alarm(const std::string& id, Alarm alarm) {
  ClientMessage message;
  ClientAuxMessage& aux = *message.mutable_aux();
  aux.set_id(id);
  aux.mutable_alarm()->Swap(&alarm);
  send_message(message);
}

void uplink_ipc_t::send_subscribe() {
  ClientMessage message;
  // Called for its side effect: it marks the empty field as present, without which the message
  // would say nothing.
  message.mutable_subscribe();
  send_message(message);
}

void uplink_ipc_t::send_unsubscribe() {
  ClientMessage message;
  message.mutable_unsubscribe();
  send_message(message);
}

void uplink_ipc_t::send_message(const ClientMessage& message, std::function<void()> written) {
  if (tracing())
    util::log_sink(util::log_debug, std::string(prefix) + "<-- " + remote_engine::engine_uplink_trace().dump(message));
  // Once the channel has failed the owner drops this codec in the same turn.
  if (link_) link_->send(io::serialize_message(message), std::move(written));
}

void uplink_ipc_t::on_message(const void* data, std::uint32_t size) {
  try {
    UplinkMessage message = parse_uplink_message(data, size);
    if (tracing())
      util::log_sink(util::log_debug,
                     std::string(prefix) + "--> " + remote_engine::engine_uplink_trace().dump(message));
    // Exceptions thrown by the handlers are caught here too, so a failing handler ends the channel
    // just as a malformed message does.
    dispatch(message);
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec here.
    on_error(std::current_exception());
  }
}

void uplink_ipc_t::dispatch(UplinkMessage& message) {
  switch (message.kind_case()) {
  case UplinkMessage::kEngine:
    return on_engine_message(*message.mutable_engine());
  case UplinkMessage::kInfo: {
    Info info;
    info.Swap(message.mutable_info());
    return owner_.on_info(std::move(info));
  }
  case UplinkMessage::kAux: {
    UplinkAuxMessage& aux = *message.mutable_aux();
    // An alarm is the one aux message accepted from the uplink; another kind throws and so fails
    // the whole channel, not just that aux session.
    if (aux.kind_case() != UplinkAuxMessage::kAlarm) throw std::runtime_error("Unexpected aux message");
    Alarm alarm;
    alarm.Swap(aux.mutable_alarm());
    return owner_.on_aux_alarm(aux.id(), std::move(alarm));
  }
  case UplinkMessage::KIND_NOT_SET:
    // A message with no kind set leaves the switch and is treated as an error, not ignored.
    break;
  }
  throw std::runtime_error("Unexpected message");
}

void uplink_ipc_t::on_error(std::exception_ptr error) {
  // The link goes first, so that whatever the owner's callbacks still send is dropped. Nothing may
  // touch members after the owner's call, since it may have destroyed this object.
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::channel::engine
