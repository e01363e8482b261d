#include "vx/channel/url/client_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/message_dumper.hpp"
#include "io/message_stream.hpp"
#include "io/parse_message.hpp"
#include "io/serialized_message.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/channel/url/url_size.hpp"

namespace vx::channel::url {

namespace {

const io::message_dumper_t client_dumper;

}  // namespace

client_ipc_t::delegate_t::~delegate_t() = default;

client_ipc_t::client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : owner_(owner), name_(std::move(name))
{
  // A check past the longest URL is refused anyway: its bytes are never held.
  stream->set_message_limit(max_url_message_size);
  auto gate = std::make_unique<io::read_gate_stream_t>(std::move(stream));
  gate_ = gate.get();
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(gate));
  // Answers come from Lindle many at a time: they go back together.
  link_->gather_turns();
}

void client_ipc_t::hold_reading()
{
  if (link_) gate_->close();
}

void client_ipc_t::resume_reading()
{
  if (link_) gate_->open();
}

void client_ipc_t::keep_received(std::size_t bytes)
{
  if (link_) gate_->keep_received(bytes);
}

void client_ipc_t::let_go_received(std::size_t bytes)
{
  if (link_) gate_->let_go_received(bytes);
}

bool client_ipc_t::ended() const { return !link_ || gate_->ended(); }

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::trace(const char* direction, const google::protobuf::Message& message) const
{
  if (debug_ipc && util::log_enabled(util::log_debug))
    util::log_sink(util::log_debug, name_ + ": " + direction + client_dumper.dump(message));
}

void client_ipc_t::send_error(Error error)
{
  UplinkMessage message;
  message.mutable_error()->Swap(&error);
  send(message);
}

void client_ipc_t::send_url_result(UrlResult result)
{
  UplinkMessage message;
  message.mutable_url_result()->Swap(&result);
  send(message);
}

void client_ipc_t::send(const UplinkMessage& message)
{
  // After a failure the owner drops the codec at once; nothing goes out in between.
  if (!link_) return;
  trace("<-- ", message);
  link_->send(io::serialize_message(message));
}

void client_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    ClientMessage message;
    io::parse_message_or_throw(message, data, size);
    trace("--> ", message);
    if (message.kind_case() != ClientMessage::kCheckUrl) throw std::runtime_error("Unexpected message");
    CheckUrl check;
    check.Swap(message.mutable_check_url());
    owner_.on_check_url_received(std::move(check));
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec from within on_error.
    on_error(std::current_exception());
  }
}

void client_ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::channel::url
