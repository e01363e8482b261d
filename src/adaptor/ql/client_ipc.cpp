/*
 * Translates between protobuf messages on a local connection and calls on an owner. Incoming bytes
 * are parsed, checked for the fields their tag needs, and handed to the matching owner method;
 * answers are wrapped in a tagged message and queued on the link. Whatever goes wrong on the way
 * in, an exception from the owner included, ends in on_error, which closes the link before telling
 * the owner.
 */
#include "adaptor/ql/client_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/message_stream.hpp"
#include "io/serialized_message.hpp"
#include "ql/protocol.hpp"
#include "remote_engine/trace_settings.hpp"

namespace vx::adaptor::ql {

bool client_ipc_t::trace = false;

namespace {

// Checked before a dump is built, so messages are turned into text only when the line will be
// logged.
bool tracing() { return client_ipc_t::trace && util::log_enabled(util::log_debug); }

[[noreturn]] void invalid() { throw std::runtime_error("invalid message format"); }

// Keeps "not set" apart from the default value that the plain getter would return.
std::optional<::ql::Priority> priority_of(const ::ql::ClientMessage& message)
{
  if (!message.has_priority()) return std::nullopt;
  return message.priority();
}

}  // namespace

client_ipc_t::delegate_t::~delegate_t() = default;

// The link is made in the body, once owner_ and name_ are set, because receiving starts with it
// and on_message uses both.
client_ipc_t::client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : owner_(owner), name_(std::move(name))
{
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
}

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::send(const ::ql::ServerMessage& message)
{
  // After a failure the owner drops the codec at once; nothing goes out in between.
  if (!link_) return;
  if (tracing()) {
    util::log_sink(util::log_debug, name_ + ": <-- " + remote_engine::ql_adaptor_trace().dump(message));
  }
  link_->send(io::serialize_message(message));
}

void client_ipc_t::send_scan_file_result(std::uint32_t serial, zt::ScanReport report)
{
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::SCAN_FILE_RESULT);
  message.set_serial(serial);
  // Swap takes over the contents of the by-value argument instead of copying a report that may be
  // large.
  message.mutable_scan_report()->Swap(&report);
  send(message);
}

void client_ipc_t::send_scan_file_info(std::uint32_t serial, ::ql::ScanFileInfo info)
{
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::SCAN_FILE_INFO);
  message.set_serial(serial);
  message.mutable_scan_info()->Swap(&info);
  send(message);
}

void client_ipc_t::send_scan_boot_result(std::uint32_t serial, zt::ScanReport report)
{
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::SCAN_BOOT_RESULT);
  message.set_serial(serial);
  message.mutable_scan_report()->Swap(&report);
  send(message);
}

// Carries no serial: it answers no single request.
void client_ipc_t::send_info_notification(zt::QLAppInfo info)
{
  ::ql::ServerMessage message;
  message.set_tag(::ql::ServerMessage::INFO_NOTIFICATION);
  message.mutable_info()->Swap(&info);
  send(message);
}

// The message is this call's own, so the request is moved out of it to the owner.
void client_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    // tag is the one required field: a message without it does not parse.
    ::ql::ClientMessage message = vx::ql::parse_client_message(data, size);
    if (!message.has_tag()) invalid();
    if (tracing()) {
      util::log_sink(util::log_debug, name_ + ": --> " + remote_engine::ql_adaptor_trace().dump(message));
    }
    switch (message.tag()) {
    case ::ql::ClientMessage::SCAN_FILE_REQUEST:
      if (!message.has_serial() || !message.has_scan_file_request()) invalid();
      owner_.on_scan_file_request(message.serial(), std::move(*message.mutable_scan_file_request()),
                                  priority_of(message));
      break;
    case ::ql::ClientMessage::SCAN_BOOT_REQUEST:
      if (!message.has_serial() || !message.has_scan_boot_request()) invalid();
      owner_.on_scan_boot_request(message.serial(), std::move(*message.mutable_scan_boot_request()),
                                  priority_of(message));
      break;
    case ::ql::ClientMessage::SUBSCRIBE_INFO:
      owner_.on_subscribe_info();
      break;
    case ::ql::ClientMessage::UNSUBSCRIBE_INFO:
      owner_.on_unsubscribe_info();
      break;
    default:
      throw std::runtime_error("unexpected message");
    }
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec from within on_error.
    on_error(std::current_exception());
  }
}

// The link goes first, so a send() made by the owner from within its on_error finds none and does
// nothing. No member may be touched after the owner's call, since the owner may have destroyed
// this object.
void client_ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::adaptor::ql
