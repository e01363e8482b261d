#include "ssh/exception.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ssh/error.hpp"

namespace zt::ssh {

exception_t::exception_t(const boost::system::error_code& code, std::uint32_t disconnect_reason,
                         std::string description)
    : std::runtime_error(code.message()),
      code_(code),
      disconnect_reason_(disconnect_reason),
      description_(std::move(description)) {}

exception_t::exception_t(const boost::system::error_code& code)
    : exception_t(code, disconnect_key_exchange_failed, code.message()) {}

exception_t exception_t::protocol_error(const std::string& message, const std::string& layer) {
  return exception_t(make_error_code(ssh::protocol_error), disconnect_protocol_error,
                     layer.empty() ? message : layer + ": " + message);
}

exception_t exception_t::unexpected_message(const std::string& layer) {
  return protocol_error("Unexpected message", layer);
}

exception_t exception_t::unexpected_message(std::uint32_t message_number, const std::string& layer) {
  return protocol_error("Unexpected message: " + std::to_string(message_number), layer);
}

exception_t exception_t::invalid_message_format(const std::string& layer) {
  return protocol_error("Invalid message format", layer);
}

exception_t exception_t::channel_not_found(std::uint32_t local_channel_id) {
  return protocol_error("Channel not found: " + std::to_string(local_channel_id), "ssh-connection");
}

namespace {

// The error's text in a buffer of our own (ERR_error_string's shared one is
// not), with the rest of the queue dropped: it belongs to this failure and
// must not be blamed on a later call.
std::runtime_error described(const std::string& operation, unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::runtime_error(operation + ": " + text);
}

}  // namespace

std::runtime_error openssl_error(const std::string& operation, unsigned long code) {
  // OpenSSL 3 loads every library's error strings with this one option; the
  // per-library loaders of older releases are deprecated no-ops.
  static const bool loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)loaded;
  return described(operation, code);
}

std::runtime_error openssl_failure(const std::string& operation) { return described(operation, ERR_get_error()); }

}  // namespace zt::ssh
