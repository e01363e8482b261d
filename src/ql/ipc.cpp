/*
 * Wraps outgoing shell messages and unwraps incoming engine messages on one link. A received frame
 * goes through on_message to handle, which parses it, checks its tag and passes the envelope to
 * on_engine_message. A standard exception on that path goes to on_error, which drops the link and
 * then tells the owner.
 */
#include "ql/ipc.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "ql/protocol.hpp"
#include "remote_engine/trace_settings.hpp"

namespace vx::ql {

using io::send_account_t;

bool ipc_t::trace = false;

namespace {

bool tracing() { return ipc_t::trace && util::log_enabled(util::log_debug); }

}  // namespace

ipc_t::delegate_t::~delegate_t() = default;

ipc_t::ipc_t(remote_engine::ipc_t::delegate_t& engine, delegate_t& owner, std::unique_ptr<io::message_stream_t> stream)
    : remote_engine::ipc_t(engine), owner_(owner), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream))) {}

ipc_t::~ipc_t() = default;

void ipc_t::send(zt::ShellToEngine envelope, const account_t& account) {
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::REMOTE_SHELL_MESSAGE);
  *message.mutable_shell_message() = std::move(envelope);
  // Dumps the wrapped message, since the envelope has been moved from. This comes before the link
  // check, so a message that is then dropped is traced too.
  if (tracing())
    util::log_sink(util::log_debug, "Quillon: <-- " + remote_engine::ql_client_trace().dump(message));
  // After a failure the owner drops the codec; until then nothing goes out.
  if (!link_) return;
  io::serialized_message_t frame = io::serialize_message(message);
  if (!account) return link_->send(std::move(frame));
  // The link keeps its completion as long as the frame: the hold goes with
  // whichever of the two ends it.
  auto held =
      std::make_shared<send_account_t::hold_t>(account->hold(io::queued_message_cost(frame.size)));
  link_->send(std::move(frame), [held = std::move(held)] {});
}

void ipc_t::on_message(const void* data, std::uint32_t size) {
  try {
    handle(data, size);
  } catch (const std::exception&) {
    on_error(std::current_exception());
  }
}

void ipc_t::handle(const void* data, std::uint32_t size) {
  ::ql::ServerMessage message = parse_server_message(data, size);
  if (message.tag() != ::ql::ServerMessage::REMOTE_ENGINE_MESSAGE)
    throw std::runtime_error("Unexpected message tag: " + std::to_string(message.tag()));
  zt::EngineToShell envelope;
  // The right tag with no engine_message is accepted and goes on as an empty envelope.
  if (message.has_engine_message()) envelope.Swap(message.mutable_engine_message());
  if (tracing())
    util::log_sink(util::log_debug,
                   "Quillon: --> REMOTE_ENGINE_MESSAGE " + remote_engine::ql_client_trace().dump(envelope));
  on_engine_message(envelope);
}

void ipc_t::on_error(std::exception_ptr error) {
  // The link goes first, so a send made while the owner reacts finds it null and returns. The
  // owner destroys this codec inside its on_error, so no member may be touched after that call.
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::ql
