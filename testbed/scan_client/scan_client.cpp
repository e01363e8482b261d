/*
 * Sends scan requests over a local socket and matches the answers to them by serial. Each request
 * is entered in the pending map before it is sent, and its answer takes the entry out and runs the
 * callback. Progress notes and information notifications go to optional handlers and leave the map
 * alone. A malformed or unexpected message ends the connection just as a link error does: the link
 * and all pending requests are dropped, and the reason is kept and reported.
 */
#include "scan_client/scan_client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>

#include "io/length_prefixed_message_stream.hpp"
#include "io/serialized_message.hpp"

namespace vx::testbed {

// The connect is synchronous and throws on failure, so a constructed client starts with an open
// link.
scan_client_t::scan_client_t(boost::asio::io_context& io, const std::string& socket_path)
{
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path));
  link_ = std::make_unique<io::ipc_link_t>(*this, io::make_length_prefixed_stream(std::move(socket)));
}

scan_client_t::~scan_client_t() = default;

// Serials start at 1 and are used up even when the link is gone; in that case nothing is sent and
// the callback is dropped without being called.
std::uint32_t scan_client_t::send_request(::ql::ClientMessage& message, callback_t callback)
{
  const std::uint32_t serial = ++serial_;
  if (!link_) return serial;
  message.set_serial(serial);
  pending_.emplace(serial, std::move(callback));
  link_->send(io::serialize_message(message));
  return serial;
}

std::uint32_t scan_client_t::scan(::ql::ScanFileRequest request, std::optional<::ql::Priority> priority,
                                  callback_t callback)
{
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::SCAN_FILE_REQUEST);
  *message.mutable_scan_file_request() = std::move(request);
  // Without a priority the field stays unset, so the receiver can tell that none was given.
  if (priority) message.set_priority(*priority);
  return send_request(message, std::move(callback));
}

std::uint32_t scan_client_t::scan(const std::string& path, bool cure, callback_t callback)
{
  ::ql::ScanFileRequest request;
  request.set_path(path);
  if (cure) request.set_cure(true);
  return scan(std::move(request), std::nullopt, std::move(callback));
}

std::uint32_t scan_client_t::scan_boot(const std::string& path, callback_t callback)
{
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::SCAN_BOOT_REQUEST);
  message.mutable_scan_boot_request()->set_path(path);
  return send_request(message, std::move(callback));
}

// Carries no serial and adds nothing to pending_: what comes back arrives as INFO_NOTIFICATION and
// goes to on_info.
void scan_client_t::subscribe_info()
{
  if (!link_) return;
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::SUBSCRIBE_INFO);
  link_->send(io::serialize_message(message));
}

void scan_client_t::unsubscribe_info()
{
  if (!link_) return;
  ::ql::ClientMessage message;
  message.set_tag(::ql::ClientMessage::UNSUBSCRIBE_INFO);
  link_->send(io::serialize_message(message));
}

// Bypasses the serial count and pending_, so an answer to such a message has no callback; if its
// serial matches no pending request, it ends the connection.
void scan_client_t::send_raw(const std::string& bytes)
{
  if (!link_) return;
  auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  link_->send(std::move(data), static_cast<std::uint32_t>(bytes.size()));
}

// Unlike end(), this neither calls on_end nor sets a reason.
void scan_client_t::close()
{
  link_.reset();
  pending_.clear();
}

void scan_client_t::on_message(const void* data, std::uint32_t size)
{
  ::ql::ServerMessage message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return end("ql.ServerMessage: invalid message format");
  switch (message.tag()) {
  case ::ql::ServerMessage::SCAN_FILE_RESULT:
  case ::ql::ServerMessage::SCAN_BOOT_RESULT: {
    if (!message.has_serial() || !message.has_scan_report()) return end("answer without serial or report");
    const auto it = pending_.find(message.serial());
    if (it == pending_.end()) return end("answer to serial " + std::to_string(message.serial()) + ", never asked");
    // Taken out of the map before it runs, so the callback can start new scans or drop the pending
    // ones without disturbing the function being executed.
    auto callback = std::move(it->second);
    pending_.erase(it);
    callback(message.scan_report());
    return;
  }
  // The request stays pending: its result is still to come.
  case ::ql::ServerMessage::SCAN_FILE_INFO:
    if (on_scan_info) on_scan_info(message.serial(), message.scan_info());
    return;
  case ::ql::ServerMessage::INFO_NOTIFICATION:
    if (on_info) on_info(message.info());
    return;
  default:
    return end("unexpected message " + std::to_string(message.tag()));
  }
}

void scan_client_t::on_error(std::exception_ptr error)
{
  // Kept when the exception is not a std::exception and so has no text to offer.
  std::string why = "connection failed";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  end(why);
}

// The state is settled before on_end runs: the handler sees open() false, pending() 0 and the
// reason in ended(). Callbacks of dropped requests are not called. An empty reason becomes
// "closed", so ended() is never empty after this.
void scan_client_t::end(const std::string& why)
{
  link_.reset();
  pending_.clear();
  ended_ = why.empty() ? "closed" : why;
  if (on_end) on_end(ended_);
}

// An error hides everything else in the report. Only the first virus is named, and deletion takes
// precedence over a plain cure: a report with virus "X" and both cure flags set reads "infected X,
// cured by deletion".
std::string describe(const zt::ScanReport& report)
{
  if (report.has_error()) return "error " + std::to_string(report.error());
  std::string text = "clean";
  if (report.virus_size() > 0) text = "infected " + report.virus(0).name();
  if (report.cured_by_deletion()) {
    text += ", cured by deletion";
  } else if (report.cured()) {
    text += ", cured";
  }
  if (report.has_new_path() && !report.new_path().empty()) text += ", renamed to " + report.new_path();
  return text;
}

}  // namespace vx::testbed
