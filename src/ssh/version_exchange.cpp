/*
 * Exchanges SSH identification lines: start() sends ours and asks for one line, and each line read
 * is judged by parse_version_line(), which ends the exchange or asks for the next line. Every
 * outcome goes through complete(), which empties completion_. A completion_ still set therefore
 * means that the exchange is unfinished.
 */
#include "ssh/version_exchange.hpp"

#include "ssh/error.hpp"

namespace zt::ssh::transport {

version_line_t parse_version_line(bool found, std::string_view line, bool is_server) {
  if (!found) return {version_line_t::refused, {}};
  if (line.size() < 4 || line.substr(0, 4) != "SSH-")
    return {is_server ? version_line_t::refused : version_line_t::skipped, {}};

  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Only the part before the first space counts; the rest is a comment.
  const std::string_view id = line.substr(0, line.find(' '));
  // For "SSH-2.0-abc note" the id is "SSH-2.0-abc", first is 3 and second is 7, so the protocol is
  // the three characters from 4, "2.0". A missing second hyphen or a third one in the id refuses
  // the line.
  const std::size_t first = id.find('-');
  const std::size_t second = id.find('-', first + 1);
  if (second == std::string_view::npos || id.find('-', second + 1) != std::string_view::npos)
    return {version_line_t::refused, {}};
  const std::string_view protocol = id.substr(first + 1, second - first - 1);
  if (id.substr(0, first) != "SSH" || (protocol != "2.0" && protocol != "1.99")) return {version_line_t::refused, {}};
  return {version_line_t::accepted, std::string(line)};
}

version_exchange_t::~version_exchange_t() {
  if (!io_) return;
  // stop() is for an unfinished exchange only, since after completion the connection is still in
  // use. The delegate is cleared only if nobody has replaced it.
  if (completion_) io_->stop();
  if (io_->delegate() == this) io_->set_delegate(nullptr);
}

void version_exchange_t::start(std::shared_ptr<io::buffered_io_t> io, bool is_server, completion_t completion) {
  io_ = std::move(io);
  is_server_ = is_server;
  completion_ = std::move(completion);
  // Set before the write and the read, so that their results have a receiver.
  io_->set_delegate(this);
  io_->write(std::string(local_identification) + "\r\n");
  io_->read_until(max_identification_line, "\n");
}

void version_exchange_t::on_delimited(bool found, const char* data, std::size_t size) {
  version_line_t line = parse_version_line(found, std::string_view(data, size), is_server_);
  switch (line.verdict) {
    case version_line_t::accepted:
      complete({}, std::string(local_identification), std::move(line.remote_identification));
      break;
    case version_line_t::refused:
      complete(make_error_code(protocol_error), {}, {});
      break;
    case version_line_t::skipped:
      io_->read_until(max_identification_line, "\n");
      break;
  }
}

void version_exchange_t::on_error(const boost::system::error_code& error) { complete(error, {}, {}); }

void version_exchange_t::complete(const boost::system::error_code& error, std::string local_id,
                                  std::string remote_id) {
  if (!completion_) return;
  // Moved to a local first, so a completion that destroys this object does not destroy the
  // function being run.
  completion_t completion = std::move(completion_);
  completion_ = nullptr;
  completion(error, std::move(local_id), std::move(remote_id));
}

}  // namespace zt::ssh::transport
