/*
 * Turns the frames of one peer's channel into delegate calls, and what the delegate sends into
 * UplinkMessages. A received frame is parsed, traced if tracing is on, and sorted by nested
 * switches over the oneofs, which move its payload into one delegate call. Outgoing payloads take
 * the opposite path: each is wrapped in its envelope, engine ones with their session id, and all
 * meet in send_message, which serializes them onto the link. Parse errors, unset oneofs and
 * delegate exceptions all lead to on_error, after which sends have no effect.
 */
#include "vx/channel/engine/serving/client_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "remote_engine/trace_settings.hpp"
#include "vx/channel/engine/protocol.hpp"

namespace vx::channel::engine {

bool client_ipc_t::trace = false;

namespace {

// Both switches must be on, so the costly text dump of a message is built only when debug logging
// would take it.
bool tracing() { return client_ipc_t::trace && util::log_enabled(util::log_debug); }

}  // namespace

client_ipc_t::delegate_t::~delegate_t() = default;

client_ipc_t::client_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream))), name_(std::move(name)) {}

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::on_message(const void* data, std::uint32_t size) {
  // Parsing and dispatch share one try block, so a malformed frame and a throwing delegate end the
  // channel the same way.
  try {
    ClientMessage message = parse_client_message(data, size);
    if (tracing())
      util::log_sink(util::log_debug, name_ + ": --> " + remote_engine::engine_client_trace().dump(message));
    dispatch(message);
  } catch (const std::exception&) {
    // The delegate may destroy this codec here.
    on_error(std::current_exception());
  }
}

// Spends the message: payloads are moved out of it. Each known kind returns at once, so leaving a
// switch means that its oneof is unset. A kind that this build does not know parses as an unknown
// field and also leaves the oneof unset, so it throws as well.
void client_ipc_t::dispatch(ClientMessage& message) {
  switch (message.kind_case()) {
  case ClientMessage::kAux: {
    ClientAuxMessage& aux = *message.mutable_aux();
    switch (aux.kind_case()) {
    case ClientAuxMessage::kStartSession:
      return delegate_.on_aux_start(aux.id(), std::move(*aux.mutable_start_session()));
    case ClientAuxMessage::kData:
      return delegate_.on_aux_data(aux.id(), std::move(*aux.mutable_data()));
    case ClientAuxMessage::kAlarm:
      return delegate_.on_aux_alarm(aux.id(), std::move(*aux.mutable_alarm()));
    case ClientAuxMessage::KIND_NOT_SET:
      break;
    }
    throw std::runtime_error("Unexpected aux message");
  }
  case ClientMessage::kEngine: {
    zt::ShellToEngine& engine = *message.mutable_engine();
    const std::uint32_t id = engine.session_id();
    switch (engine.kind_case()) {
    case zt::ShellToEngine::kStartSession:
      return delegate_.on_start_session(id, std::move(*engine.mutable_start_session()));
    case zt::ShellToEngine::kCall:
      return delegate_.on_call_received(id, std::move(*engine.mutable_call()));
    case zt::ShellToEngine::kCallbackResult:
      return delegate_.on_callback_result(id, std::move(*engine.mutable_callback_result()));
    case zt::ShellToEngine::kUpdateSession:
      return delegate_.on_update_session(id, std::move(*engine.mutable_update_session()));
    case zt::ShellToEngine::kAlarm:
      return delegate_.on_alarm(id, std::move(*engine.mutable_alarm()));
    case zt::ShellToEngine::KIND_NOT_SET:
      break;
    }
    throw std::runtime_error("Unexpected engine message");
  }
  case ClientMessage::kSubscribe:
    return delegate_.on_subscribe();
  case ClientMessage::kUnsubscribe:
    return delegate_.on_unsubscribe();
  case ClientMessage::KIND_NOT_SET:
    break;
  }
  throw std::runtime_error("Unexpected message");
}

void client_ipc_t::on_error(std::exception_ptr error) {
  // With the link gone first, anything the delegate still sends while it handles the error is
  // dropped in send_message.
  link_.reset();
  // This stays the last statement, because the members may be gone when it returns.
  delegate_.on_error(std::move(error));
}

void client_ipc_t::send_callback(std::uint32_t session_id, zt::Callback&& callback) {
  zt::EngineToShell envelope;
  *envelope.mutable_callback() = std::move(callback);
  send_engine(envelope, session_id);
}

void client_ipc_t::send_call_result(std::uint32_t session_id, zt::CallResult&& result) {
  zt::EngineToShell envelope;
  *envelope.mutable_call_result() = std::move(result);
  send_engine(envelope, session_id);
}

void client_ipc_t::send_call_result_part(std::uint32_t session_id, zt::CallResultPart&& part) {
  zt::EngineToShell envelope;
  *envelope.mutable_call_result_part() = std::move(part);
  send_engine(envelope, session_id);
}

// This info belongs to a session and travels in the engine envelope, unlike that of send_info,
// which sits directly in the UplinkMessage and names no session.
void client_ipc_t::send_scan_info(std::uint32_t session_id, zt::ScanFileInfo&& info) {
  zt::EngineToShell envelope;
  *envelope.mutable_info() = std::move(info);
  send_engine(envelope, session_id);
}

void client_ipc_t::send_alarm(std::uint32_t session_id, zt::Alarm&& alarm) {
  zt::EngineToShell envelope;
  *envelope.mutable_alarm() = std::move(alarm);
  send_engine(envelope, session_id);
}

// Aux sessions are named by a string, not a number, so this alarm has its own envelope and does
// not pass through send_engine.
void client_ipc_t::send_aux_alarm(const std::string& id, Alarm&& alarm) {
  UplinkMessage message;
  UplinkAuxMessage& aux = *message.mutable_aux();
  aux.set_id(id);
  *aux.mutable_alarm() = std::move(alarm);
  send_message(message);
}

void client_ipc_t::send_info(Info&& info) {
  UplinkMessage message;
  *message.mutable_info() = std::move(info);
  send_message(message);
}

void client_ipc_t::send_engine(zt::EngineToShell& envelope, std::uint32_t session_id) {
  envelope.set_session_id(session_id);
  UplinkMessage message;
  // Swapping with the fresh member avoids a copy and leaves the caller's envelope empty.
  message.mutable_engine()->Swap(&envelope);
  send_message(message);
}

void client_ipc_t::send_message(const UplinkMessage& message) {
  // Traced before the link is checked, so a trace line alone does not prove that the message was
  // queued.
  if (tracing()) util::log_sink(util::log_debug, name_ + ": <-- " + remote_engine::engine_client_trace().dump(message));
  // Once the channel has failed the client goes in the same turn; until then
  // every message is queued.
  if (link_) link_->send(io::serialize_message(message));
}

}  // namespace vx::channel::engine
