/*
 * Translates between one local client's message stream and an owner that does the checking. Each
 * incoming frame is parsed and validated, then handed to the owner with its serial, under which
 * the owner sends the answer back. A bad frame, an exception from the owner and a failure of the
 * link all end in on_error, which drops link_ before telling the owner. A null link_ is what
 * silences further answers.
 */
#include "adaptor/lindle/client_ipc.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "io/message_dumper.hpp"
#include "io/message_stream.hpp"
#include "io/parse_message.hpp"
#include "io/serialized_message.hpp"

namespace vx::adaptor::lindle {

bool debug_ipc = false;

namespace {

const io::message_dumper_t dumper;

[[noreturn]] void refuse(zt::ErrorCode code) { throw boost::system::system_error(zt::make_error_code(code)); }

}  // namespace

client_ipc_t::delegate_t::~delegate_t() = default;

client_ipc_t::client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : owner_(owner), name_(std::move(name))
{
  // Set while the stream is still ours: the next line moves it into the link.
  stream->set_message_limit(max_lindle_request_size);
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
}

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::trace(const char* direction, const google::protobuf::Message& message) const
{
  if (debug_ipc && util::log_enabled(util::log_debug))
    util::log_sink(util::log_debug, name_ + ": " + direction + dumper.dump(message));
}

void client_ipc_t::send_check_url_response(std::uint32_t serial, lq::UrlResult result)
{
  // After a failure the owner drops the codec at once; nothing goes out in between.
  if (!link_) return;
  lq::ServerMessage message;
  message.set_tag(lq::ServerMessage::CHECK_URL_RESPONSE);
  message.set_serial(serial);
  message.mutable_url_result()->Swap(&result);
  trace("<-- ", message);
  link_->send(io::serialize_message(message));
}

void client_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    lq::ClientMessage message;
    io::parse_message_or_throw(message, data, size);
    trace("--> ", message);
    // refuse throws into this function's own catch, so a wrong tag or a missing field leaves the
    // same way as a parse failure.
    if (message.tag() != lq::ClientMessage::CHECK_URL_REQUEST) refuse(zt::EC_UNEXPECTED_MESSAGE);
    if (!message.has_serial()) refuse(zt::EC_PROTOCOL_VIOLATION);
    if (!message.has_raw_url() && !message.has_decoded_url()) refuse(zt::EC_PROTOCOL_VIOLATION);
    zt::IPAddressList addresses;
    addresses.Swap(message.mutable_addresses());
    // Text wins when a message carries both forms; the parts are then ignored.
    if (message.has_raw_url()) {
      owner_.on_check_url_request(message.serial(), std::move(*message.mutable_raw_url()), std::move(addresses),
                                  message.categories());
    } else {
      lq::DecodedUrl url;
      url.Swap(message.mutable_decoded_url());
      owner_.on_check_decoded_url_request(message.serial(), std::move(url), std::move(addresses),
                                          message.categories());
    }
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec from within on_error.
    on_error(std::current_exception());
  }
}

void client_ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  // Nothing may touch a member after this call, since the owner may have destroyed the codec.
  owner_.on_error(std::move(error));
}

}  // namespace vx::adaptor::lindle
