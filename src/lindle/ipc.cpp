#include "lindle/ipc.hpp"

#include <cstdint>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include <boost/system/system_error.hpp>

#include "cf/error.hpp"
#include "io/frame_census.hpp"
#include "io/message_size.hpp"
#include "io/message_stream.hpp"
#include "io/parse_message.hpp"
#include "io/serialized_message.hpp"

namespace vx::lindle {

ipc_t::delegate_t::~delegate_t() = default;

ipc_t::ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream)
    : owner_(owner), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream)))
{
  // Every check of the node and of its peers goes through this one
  // connection: those of one turn go in one write.
  link_->gather_turns();
}

ipc_t::~ipc_t() = default;

void ipc_t::send_check_url(std::uint32_t serial, const std::string& url, const zt::IPAddressList& addresses,
                           std::function<void()> on_sent)
{
  send(check_url_message(serial, url, addresses), std::move(on_sent));
}

std::size_t ipc_t::check_url_size(const std::string& url, const zt::IPAddressList& addresses)
{
  lq::ClientMessage message;
  message.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
  // The longest serial: the size holds for any.
  message.set_serial(UINT32_MAX);
  *message.mutable_addresses() = addresses;
  // The URL is counted without being copied: its tag, its length, its bytes.
  return message.ByteSizeLong() + 1 + google::protobuf::io::CodedOutputStream::VarintSize64(url.size()) + url.size();
}

io::serialized_message_t ipc_t::check_url_message(std::uint32_t serial, const std::string& url,
                                                  const zt::IPAddressList& addresses)
{
  lq::ClientMessage message;
  message.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
  message.set_serial(serial);
  message.set_raw_url(url);
  *message.mutable_addresses() = addresses;
  return io::serialize_message(message);
}

void ipc_t::send(io::serialized_message_t message, std::function<void()> on_sent)
{
  // After a failure the owner drops the codec at once; nothing goes out in between.
  if (!link_) return;
  link_->send(std::move(message), std::move(on_sent));
}

void ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    // A frame of millions of empty entries or unknown fields would cost
    // protobuf seconds and gigabytes: refused before it is built.
    static const io::frame_census_t census(*lq::ServerMessage::descriptor(), io::max_frame_objects);
    census.check(data, size);
    lq::ServerMessage message;
    io::parse_message_or_throw(message, data, size);
    if (message.tag() != lq::ServerMessage::CHECK_URL_RESPONSE)
      throw boost::system::system_error(zt::make_error_code(zt::EC_UNEXPECTED_MESSAGE));
    if (!message.has_serial() || !message.has_url_result())
      throw boost::system::system_error(zt::make_error_code(zt::EC_PROTOCOL_VIOLATION));
    lq::UrlResult result;
    result.Swap(message.mutable_url_result());
    owner_.on_result(message.serial(), std::move(result));
  } catch (const std::exception&) {
    // Last: the owner may destroy this codec from within on_error.
    on_error(std::current_exception());
  }
}

void ipc_t::on_error(std::exception_ptr error)
{
  link_.reset();
  owner_.on_error(std::move(error));
}

}  // namespace vx::lindle
