#include "pellow/ipc.hpp"

#include <string>
#include <utility>

#include "cf/error.hpp"
#include "io/frame_census.hpp"
#include "io/message_size.hpp"
#include "io/parse_message.hpp"
#include "io/serialized_message.hpp"

namespace vx::pellow {

namespace {

using server_t = pw::ServerMessage;
using client_t = pw::ClientMessage;

[[noreturn]] void violation(const std::string& text)
{
  throw cf_exception_t(zt::make_error_code(zt::EC_PROTOCOL_VIOLATION), text);
}

void require(const server_t& message, bool present, const char* field)
{
  if (present) return;
  violation("message " + server_t::descriptor()->full_name() + " tagged " +
            server_t::ServerMessageTag_Name(message.tag()) + " does not have field " + field + " set");
}

client_t make(client_t::ClientMessageTag tag, std::uint32_t job_id)
{
  client_t message;
  message.set_tag(tag);
  message.set_job_id(job_id);
  return message;
}

}  // namespace

pw::ServerMessage parse_server_message(const void* data, std::uint32_t size)
{
  // A scan report as long as a frame may be, of millions of empty items,
  // would cost protobuf seconds and gigabytes: refused before it is built.
  static const io::frame_census_t census(*server_t::descriptor(), io::max_frame_objects);
  census.check(data, size);
  server_t message;
  io::parse_message_or_throw(message, data, size);
  // In the order the tag's fields are listed, so the first missing one names itself.
  switch (message.tag()) {
  case server_t::SCAN_RESPONSE:
    require(message, message.has_job_id(), "job_id");
    require(message, message.has_scan_report(), "scan_report");
    break;
  case server_t::GET_DATA_RESPONSE:
    require(message, message.has_job_id(), "job_id");
    require(message, message.has_data_size(), "data_size");
    break;
  case server_t::DATA_CHUNK:
    require(message, message.has_job_id(), "job_id");
    require(message, message.has_data(), "data");
    break;
  case server_t::ALARM:
    require(message, message.has_job_id(), "job_id");
    require(message, message.has_error(), "error");
    break;
  case server_t::ADJUST_WINDOW:
    require(message, message.has_window_change(), "window_change");
    break;
  default:
    // A value outside the enumeration already fails the parse; kept as a guard.
    violation(server_t::descriptor()->full_name() + ": unknown message tag: " + std::to_string(message.tag()));
  }
  return message;
}

ipc_t::delegate_t::~delegate_t() = default;

ipc_t::ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream)
    : delegate_(delegate), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream)))
{
}

ipc_t::~ipc_t() = default;

void ipc_t::send_hello(zt::Application origin, std::uint32_t origin_pid, bool flow_control)
{
  client_t message;
  message.set_tag(client_t::HELLO);
  message.set_origin(origin);
  message.set_origin_pid(origin_pid);
  message.set_flow_control(flow_control);
  send(message);
}

void ipc_t::send_init(std::uint32_t job_id) { send(make(client_t::INIT, job_id)); }

void ipc_t::send_data_chunk(std::uint32_t job_id, std::string data, std::function<void()> on_sent)
{
  client_t message = make(client_t::DATA_CHUNK, job_id);
  message.set_data(std::move(data));
  send(message, std::move(on_sent));
}

void ipc_t::send_scan_request(std::uint32_t job_id, pw::ScanOptions options)
{
  client_t message = make(client_t::SCAN_REQUEST, job_id);
  message.mutable_scan_options()->Swap(&options);
  send(message);
}

void ipc_t::send_get_data_request(std::uint32_t job_id) { send(make(client_t::GET_DATA_REQUEST, job_id)); }

void ipc_t::send_reset(std::uint32_t job_id) { send(make(client_t::RESET, job_id)); }

void ipc_t::send(const pw::ClientMessage& message, std::function<void()> on_sent)
{
  if (link_) link_->send(io::serialize_message(message), std::move(on_sent));
}

void ipc_t::on_message(const void* data, std::uint32_t size)
{
  server_t message;
  try {
    message = parse_server_message(data, size);
  } catch (const std::exception&) {
    // A service that speaks nonsense loses its link and its jobs, nothing
    // more: one bad local service must not take the daemon down.
    on_error(std::current_exception());
    return;
  }
  // The delegate may destroy this codec in any of these calls.
  switch (message.tag()) {
  case server_t::SCAN_RESPONSE:
    delegate_.on_scan_response(message.job_id(), std::move(*message.mutable_scan_report()));
    break;
  case server_t::GET_DATA_RESPONSE:
    delegate_.on_get_data_response(message.job_id(), message.data_size());
    break;
  case server_t::DATA_CHUNK:
    delegate_.on_data_chunk(message.job_id(), std::move(*message.mutable_data()));
    break;
  case server_t::ALARM:
    delegate_.on_alarm(message.job_id(), std::move(*message.mutable_error()));
    break;
  case server_t::ADJUST_WINDOW:
    delegate_.on_adjust_window(message.window_change());
    break;
  }
}

void ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  delegate_.on_error(std::move(error));
}

}  // namespace vx::pellow
