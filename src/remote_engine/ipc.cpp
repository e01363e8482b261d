/*
 * Carries payloads between sessions and an engine link by moving them into and out of envelopes.
 * Each outgoing method builds a fresh envelope, sets the session id, moves its payload into the
 * member that fixes the kind, and passes the result with the account to the derived codec's send.
 * on_engine_message runs the other way and hands the payload to the delegate. No session or
 * ordering state is kept here, so both are up to the delegate and the callers.
 */
#include "remote_engine/ipc.hpp"

#include <stdexcept>
#include <utility>

namespace vx::remote_engine {

ipc_t::delegate_t::~delegate_t() = default;

ipc_t::ipc_t(delegate_t& delegate) : delegate_(delegate) {}

ipc_t::~ipc_t() = default;

void ipc_t::start_session(std::uint32_t session_id, zt::StartSession payload, const account_t& account) {
  zt::ShellToEngine envelope;
  envelope.set_session_id(session_id);
  *envelope.mutable_start_session() = std::move(payload);
  send(std::move(envelope), account);
}

void ipc_t::call(std::uint32_t session_id, zt::Call payload, const account_t& account) {
  zt::ShellToEngine envelope;
  envelope.set_session_id(session_id);
  *envelope.mutable_call() = std::move(payload);
  send(std::move(envelope), account);
}

void ipc_t::callback_result(std::uint32_t session_id, zt::CallbackResult payload, const account_t& account) {
  zt::ShellToEngine envelope;
  envelope.set_session_id(session_id);
  *envelope.mutable_callback_result() = std::move(payload);
  send(std::move(envelope), account);
}

void ipc_t::update_session(std::uint32_t session_id, zt::UpdateSession payload, const account_t& account) {
  zt::ShellToEngine envelope;
  envelope.set_session_id(session_id);
  *envelope.mutable_update_session() = std::move(payload);
  send(std::move(envelope), account);
}

void ipc_t::alarm(std::uint32_t session_id, zt::Alarm payload, const account_t& account) {
  zt::ShellToEngine envelope;
  envelope.set_session_id(session_id);
  *envelope.mutable_alarm() = std::move(payload);
  send(std::move(envelope), account);
}

// Calls the delegate synchronously, before returning. The payload is moved out, so the caller must
// not read it from the envelope afterwards.
void ipc_t::on_engine_message(zt::EngineToShell& envelope) {
  const std::uint32_t id = envelope.session_id();
  switch (envelope.kind_case()) {
  case zt::EngineToShell::kCallback:
    delegate_.on_callback_received(id, std::move(*envelope.mutable_callback()));
    return;
  case zt::EngineToShell::kCallResult:
    delegate_.on_call_result(id, std::move(*envelope.mutable_call_result()));
    return;
  case zt::EngineToShell::kCallResultPart:
    delegate_.on_call_result_part(id, std::move(*envelope.mutable_call_result_part()));
    return;
  case zt::EngineToShell::kInfo:
    delegate_.on_info(id, std::move(*envelope.mutable_info()));
    return;
  case zt::EngineToShell::kAlarm:
    delegate_.on_alarm(id, std::move(*envelope.mutable_alarm()));
    return;
  // An envelope whose kind number the generated code does not know also lands here, since protobuf
  // keeps it as an unknown field.
  case zt::EngineToShell::KIND_NOT_SET:
    break;
  }
  throw std::runtime_error("Unexpected message");
}

}  // namespace vx::remote_engine
