/*
 * Asks about URLs over a local socket and hands each result to the callback given with its
 * request, matched by serial. Requests can overlap, and answers may come in a different order. An
 * answer that doesn't parse, lacks its serial or result, or matches no pending request ends the
 * connection, as a link error does; the remaining callbacks are then dropped without being called.
 */
#include "url_check/url_check_client.hpp"

#include <utility>

#include <boost/asio/local/stream_protocol.hpp>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/serialized_message.hpp"

namespace vx::testbed {

url_check_client_t::url_check_client_t(boost::asio::io_context& io, const std::string& socket_path)
{
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path));
  link_ = std::make_unique<io::ipc_link_t>(*this, io::make_length_prefixed_stream(std::move(socket)));
}

url_check_client_t::~url_check_client_t() = default;

// On a closed connection this does nothing: the callback is not kept and no serial is used up.
void url_check_client_t::check(const url_check_request_t& request, callback_t callback)
{
  if (!link_) return;
  lq::ClientMessage message;
  message.set_tag(lq::ClientMessage::CHECK_URL_REQUEST);
  const std::uint32_t serial = ++serial_;
  message.set_serial(serial);
  message.set_raw_url(request.url);
  auto* addresses = message.mutable_addresses();
  for (const auto& address : request.addresses) addresses->add_ip()->set_address(address);
  // The numbers are cast without a range check; an empty list leaves the field empty.
  for (int category : request.categories) message.add_categories(static_cast<zt::UrlCategory>(category));
  // Entered before sending, so that the answer finds its callback.
  pending_.emplace(serial, std::move(callback));
  link_->send(io::serialize_message(message));
}

void url_check_client_t::send_raw(const std::string& bytes)
{
  if (!link_) return;
  auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  link_->send(std::move(data), static_cast<std::uint32_t>(bytes.size()));
}

// A quiet end: on_end is not called and ended() keeps its value.
void url_check_client_t::close()
{
  link_.reset();
  pending_.clear();
}

void url_check_client_t::on_message(const void* data, std::uint32_t size)
{
  lq::ServerMessage message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return end("lq.ServerMessage: invalid message format");
  if (!message.has_serial() || !message.has_url_result()) return end("answer without serial or result");
  const auto it = pending_.find(message.serial());
  if (it == pending_.end()) return end("answer to serial " + std::to_string(message.serial()) + ", never asked");
  // Moved out and erased first, so the callback may call check() again, and pending() no longer
  // counts this request while it runs.
  auto callback = std::move(it->second);
  pending_.erase(it);
  callback(message.url_result());
}

void url_check_client_t::on_error(std::exception_ptr error)
{
  end(util::exception_text(error));
}

// on_end comes last, when open() is already false, pending() is 0 and ended() holds the reason,
// "closed" if none was given.
void url_check_client_t::end(const std::string& why)
{
  link_.reset();
  pending_.clear();
  ended_ = why.empty() ? "closed" : why;
  if (on_end) on_end(ended_);
}

// An error leaves out the rest. Categories are printed as numbers in the order received, so 3 and
// 7 give "categories 3,7". A legal URL appears only after at least one category, since an empty
// list returns earlier.
std::string describe(const lq::UrlResult& result)
{
  if (result.error() != zt::EC_OK)
    return "error " + std::to_string(result.error()) + " (" + cf_error_code_text(result.error()) + ")";
  if (result.categories_size() == 0) return "no categories";
  std::string text = "categories ";
  for (int i = 0; i < result.categories_size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(result.categories(i));
  }
  if (result.has_piracy_legal_url()) text += " legal URL " + result.piracy_legal_url();
  return text;
}

}  // namespace vx::testbed
