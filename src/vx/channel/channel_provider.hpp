#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

#include "io/message_stream.hpp"

namespace vx::channel {

// Gives an uplink object an open channel of its service's type to the uplink
// node on demand. How the uplink is found (fixed address, DNS, discovery) is
// the provider's business alone.
class channel_provider_t {
public:
  // Every provider failure: the text says what could not be done; the code is
  // that of the system error that caused it, when there was one. Callers catch
  // this type to tell "the uplink cannot be reached" from other failures.
  class error_t : public std::runtime_error {
  public:
    explicit error_t(const std::string& text, std::optional<boost::system::error_code> code = std::nullopt);
    explicit error_t(const char* text, std::optional<boost::system::error_code> code = std::nullopt);

    const std::optional<boost::system::error_code>& code() const noexcept { return code_; }

  private:
    std::optional<boost::system::error_code> code_;
  };

  // Either a failure and no stream, or a stream (the caller owns it) and no failure.
  using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;

  channel_provider_t() = default;
  // Drops pending requests without calling their callbacks.
  virtual ~channel_provider_t();

  channel_provider_t(const channel_provider_t&) = delete;
  channel_provider_t& operator=(const channel_provider_t&) = delete;

  // Starts one request and returns at once; the callback runs once, later,
  // from the event loop, unless the provider is destroyed first.
  virtual void get_channel(callback_t callback) = 0;
};

}  // namespace vx::channel
