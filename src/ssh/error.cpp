/*
 * Turns the numeric codes of the SSH layer into Boost.System errors with readable text. Three
 * private category classes each look a code up in a static table by position and fall back to
 * printing the number when the table has no text for it. The accessor functions hand out one
 * shared instance per class, and the make functions pair a number with that instance. The category
 * decides the meaning: 2 is "MAC error", "protocol error" or "connect failed".
 */
#include "ssh/error.hpp"

#include <string>

namespace zt::ssh {
namespace {

class error_category_t : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "SSH"; }

  std::string message(int code) const override {
    // The position is the code, so the order must follow error_t: canceled (19) finds "Canceled",
    // and a new enumerator needs its text at the same index.
    static const char* const texts[] = {
        "No error",
        "Protocol error",
        "MAC error",
        "No common key exchange algorithm",
        "No common host key algorithm",
        "No common encryption algorithm",
        "No common MAC algorithm",
        "No common compression algorithm",
        "Requested service is not available",
        "Host key signature mismatch",
        "Non-supported private key type",
        "Encrypted private key is not supported",
        "Invalid RSA private key",
        "Invalid DSA private key",
        "Empty certificate chain",
        "Invalid X.509 certificate",
        "No RSA public key",
        "RSA key pair mismatch",
        "No public key available",
        "Canceled",
        "End of channel data",
        "Channel has been closed",
        "Invalid private key",
        "Key pair mismatch",
    };
    // Both bounds matter, as a negative code would read before the table; 24, one past the last
    // entry, gives "SSH error 24".
    if (code >= 0 && code < static_cast<int>(std::size(texts))) return texts[code];
    return "SSH error " + std::to_string(code);
  }

  // Callers test for cancellation against the generic condition, whatever layer raised it.
  boost::system::error_condition default_error_condition(int code) const noexcept override {
    // Code 19 therefore compares equal to errc::operation_canceled, while the other codes keep
    // their number in this category.
    if (code == canceled) return boost::system::errc::make_error_condition(boost::system::errc::operation_canceled);
    return boost::system::error_condition(code, *this);
  }
};

class disconnect_category_t : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "Disconnect"; }

  std::string message(int code) const override {
    static const char* const texts[] = {
        nullptr,
        "host not allowed to connect",
        "protocol error",
        "key exchange failed",
        nullptr,  // reserved by RFC 4253
        "MAC error",
        "compression error",
        "service not available",
        "protocol version not supported",
        "host key not verifiable",
        "connection lost",
        "disconnected by application",
        "too many connections",
        "canceled by user",
        "no more auth methods available",
        "illegal user name",
    };
    std::string result = "Disconnected: ";
    // The range test must come before the null test, which reads the table. Code 4 has no text and
    // gives "Disconnected: 4".
    if (code >= 0 && code < static_cast<int>(std::size(texts)) && texts[code] != nullptr)
      result += texts[code];
    else
      result += std::to_string(code);
    return result;
  }
};

class open_channel_failure_category_t : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "Open channel"; }

  std::string message(int code) const override {
    static const char* const texts[] = {
        "no error",
        "administratively prohibited",
        "connect failed",
        "unknown channel type",
        "resource shortage",
    };
    // The fallback is the bare number without a prefix: 5 gives "5".
    if (code >= 0 && code < static_cast<int>(std::size(texts))) return texts[code];
    return std::to_string(code);
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  // Boost tells categories without an id apart by address, so codes compare equal only through
  // this single instance. Being a local static, it is built on first use and can serve other
  // static initialisers.
  static const error_category_t instance;
  return instance;
}

const boost::system::error_category& disconnect_category() {
  static const disconnect_category_t instance;
  return instance;
}

const boost::system::error_category& open_channel_failure_category() {
  static const open_channel_failure_category_t instance;
  return instance;
}

// The number is stored unchecked; one outside the table shows up only in message().
boost::system::error_code make_error_code(int code) { return {code, error_category()}; }
boost::system::error_code make_disconnect_error_code(int code) { return {code, disconnect_category()}; }
boost::system::error_code make_open_channel_error_code(int code) { return {code, open_channel_failure_category()}; }

boost::system::error_condition make_error_condition(int code) { return {code, error_category()}; }
boost::system::error_condition make_disconnect_error_condition(int code) { return {code, disconnect_category()}; }
boost::system::error_condition make_open_channel_error_condition(int code) {
  return {code, open_channel_failure_category()};
}

}  // namespace zt::ssh
