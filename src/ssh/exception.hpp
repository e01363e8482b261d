#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

namespace zt::ssh {

// A failure of the library: the error, the reason sent to the peer in
// SSH_MSG_DISCONNECT when it ends the connection, and the text sent with it.
class exception_t : public std::runtime_error {
 public:
  exception_t(const boost::system::error_code& code, std::uint32_t disconnect_reason, std::string description);
  // Key-exchange failures travel this way, hence the key-exchange reason.
  explicit exception_t(const boost::system::error_code& code);

  static exception_t protocol_error(const std::string& message, const std::string& layer);
  static exception_t unexpected_message(const std::string& layer);
  static exception_t unexpected_message(std::uint32_t message_number, const std::string& layer);
  static exception_t invalid_message_format(const std::string& layer);
  static exception_t channel_not_found(std::uint32_t local_channel_id);

  const boost::system::error_code& code() const noexcept { return code_; }
  std::uint32_t disconnect_reason() const noexcept { return disconnect_reason_; }
  const std::string& description() const noexcept { return description_; }

 private:
  boost::system::error_code code_;
  std::uint32_t disconnect_reason_;
  std::string description_;
};

// OpenSSL failure as "operation: <OpenSSL error string>".
std::runtime_error openssl_error(const std::string& operation, unsigned long code);
// The same text with the error taken from OpenSSL's queue, without loading the error strings.
std::runtime_error openssl_failure(const std::string& operation);

}  // namespace zt::ssh
