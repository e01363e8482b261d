#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "io/callback_wrapper.hpp"
#include "vx/channel/channel_provider.hpp"

namespace vx::channel {

// Where an uplink object gets its channels: the provider, if it has one, with
// at most one request to it running. Setting a provider abandons the request
// and every "No uplink configured" failure posted before: neither calls back.
class channel_source_t : private util::callback_wrapper_t {
public:
  explicit channel_source_t(boost::asio::io_context& io);
  ~channel_source_t();

  channel_source_t(const channel_source_t&) = delete;
  channel_source_t& operator=(const channel_source_t&) = delete;

  // An empty provider means no uplink.
  void set_provider(std::unique_ptr<channel_provider_t> provider);
  bool has_provider() const { return provider_ != nullptr; }
  bool requesting() const { return requesting_; }

  // Asks the provider for a channel unless a request is running; needs a
  // provider.
  void request(channel_provider_t::callback_t callback);
  // Calls `fail` with no_uplink() once the event loop runs, unless a
  // provider is set before.
  void post_no_uplink(std::function<void(std::exception_ptr)> fail);

  // "No uplink configured", a channel_provider_t::error_t.
  static std::exception_ptr no_uplink();

private:
  boost::asio::io_context& io_;
  std::unique_ptr<channel_provider_t> provider_;
  bool requesting_ = false;
};

}  // namespace vx::channel
