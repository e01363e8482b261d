#include "vx/channel/url/uplink_ipc.hpp"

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

const io::message_dumper_t uplink_dumper;

void trace(const char* direction, const google::protobuf::Message& message)
{
  if (debug_ipc && util::log_enabled(util::log_debug))
    util::log_sink(util::log_debug, std::string("URL channel uplink: ") + direction + uplink_dumper.dump(message));
}

}  // namespace

uplink_ipc_t::delegate_t::~delegate_t() = default;

uplink_ipc_t::uplink_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream) : owner_(owner)
{
  // An answer holds at most a legal URL as long as a check's: a longer frame
  // from the uplink ends the channel before its bytes are held.
  stream->set_message_limit(max_url_message_size);
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
  // The checks of many local clients: a packet each would cost more than
  // the checks themselves.
  link_->gather_turns();
}

uplink_ipc_t::~uplink_ipc_t() = default;

void uplink_ipc_t::send_check_url(CheckUrl check) { send(check_url_message(std::move(check))); }

io::serialized_message_t uplink_ipc_t::check_url_message(CheckUrl check)
{
  ClientMessage message;
  message.mutable_check_url()->Swap(&check);
  return io::serialize_message(message);
}

void uplink_ipc_t::send(io::serialized_message_t message, std::function<void()> on_sent)
{
  if (!link_) return;
  if (debug_ipc && util::log_enabled(util::log_debug)) {
    ClientMessage sent;
    if (sent.ParseFromArray(message.data.get(), static_cast<int>(message.size))) trace("<-- ", sent);
  }
  link_->send(std::move(message), std::move(on_sent));
}

void uplink_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    UplinkMessage message;
    io::parse_message_or_throw(message, data, size);
    trace("--> ", message);
    switch (message.kind_case()) {
    case UplinkMessage::kError: {
      Error error;
      error.Swap(message.mutable_error());
      owner_.on_error_received(std::move(error));
      break;
    }
    case UplinkMessage::kUrlResult: {
      UrlResult result;
      result.Swap(message.mutable_url_result());
      owner_.on_url_result(std::move(result));
      break;
    }
    default:
      throw std::runtime_error("Unexpected message");
    }
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec from within on_error.
    on_error(std::current_exception());
  }
}

void uplink_ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::channel::url
