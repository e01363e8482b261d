#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/repeated_field.h>

#include "io/callback_wrapper.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/channel_source.hpp"
#include "vx/channel/url/uplink_ipc.hpp"

namespace vx::channel::url {

// The node's route to its uplink for URL checks: numbers each check with its
// own serial, gets a URL channel from its provider when it has none, sends
// the checks on it and completes each when its answer comes, or fails every
// check in progress when the channel, the request for it or the provider
// goes. Nothing is retried: the next check asks for a new channel.
class uplink_t : public uplink_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  // On success no error, the category bit mask and the legal URL (empty when
  // there is none); on failure the error, 0 and an empty text.
  using callback_t = std::function<void(std::exception_ptr error, std::uint32_t categories, std::string legal_url)>;

  explicit uplink_t(boost::asio::io_context& io);
  // Drops every check in progress without calling its callback.
  ~uplink_t() override;

  uplink_t(const uplink_t&) = delete;
  uplink_t& operator=(const uplink_t&) = delete;

  // The addresses are 4- or 16-byte network-order addresses, passed on as
  // they are. Never calls the callback from within: without a provider the
  // check fails with "No uplink configured" once the event loop runs, and a
  // check whose message is larger than an uplink takes (max_url_message_size)
  // fails alone, never sent.
  void check_url(const std::string& url, const google::protobuf::RepeatedPtrField<std::string>& addresses,
                 callback_t callback);

  // An empty provider means no uplink. Drops the channel and fails every
  // check in progress with "Canceled".
  void set_provider(std::unique_ptr<channel_provider_t> provider);

private:
  void obtain_uplink();
  void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void fail_all(std::exception_ptr error);

  // uplink_ipc_t::delegate_t
  void on_error_received(Error error) override;
  void on_url_result(UrlResult result) override;
  void on_error(std::exception_ptr error) override;

  boost::asio::io_context& io_;
  channel_source_t source_;
  std::unique_ptr<uplink_ipc_t> ipc_;
  std::map<std::uint32_t, callback_t> pending_;
  std::deque<CheckUrl> queue_;
  std::uint32_t serial_ = 0;
};

}  // namespace vx::channel::url
