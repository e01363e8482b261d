#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "ssh/buffered_io.hpp"

namespace zt::ssh::transport {

// Our identification string (RFC 4253 section 4.2), without CR LF.
inline constexpr std::string_view local_identification = "SSH-2.0-OLMA_11.0";
// Longest line read from the peer, line feed (and carriage return) included.
inline constexpr std::size_t max_identification_line = 255;

// What one line read from the peer means.
struct version_line_t {
  enum verdict_t { accepted, refused, skipped };
  verdict_t verdict;
  // The identification without its line end, comment included (accepted only).
  std::string remote_identification;
};

// `found` tells whether `line` ends with the line feed; a client skips lines
// that do not start with "SSH-", a server refuses them.
version_line_t parse_version_line(bool found, std::string_view line, bool is_server);

// Sends our identification and reads the peer's, on both sides at once.
class version_exchange_t : public io::buffered_io_t::delegate_t {
 public:
  using completion_t = std::function<void(const boost::system::error_code& error, std::string local_id,
                                          std::string remote_id)>;

  version_exchange_t() = default;
  version_exchange_t(const version_exchange_t&) = delete;
  version_exchange_t& operator=(const version_exchange_t&) = delete;
  // An exchange abandoned before completion closes the connection.
  ~version_exchange_t() override;

  // The completion runs once, on the io_context; any bytes behind the peer's
  // line stay in the buffered I/O for the packet layer.
  void start(std::shared_ptr<io::buffered_io_t> io, bool is_server, completion_t completion);

  void on_data(const char*, std::size_t) override {}
  void on_delimited(bool found, const char* data, std::size_t size) override;
  void on_error(const boost::system::error_code& error) override;
  void on_output_drained() override {}

 private:
  void complete(const boost::system::error_code& error, std::string local_id, std::string remote_id);

  std::shared_ptr<io::buffered_io_t> io_;
  bool is_server_ = false;
  completion_t completion_;
};

}  // namespace zt::ssh::transport
