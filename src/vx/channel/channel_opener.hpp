#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/link/channel_message_stream.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::channel {

// The road every provider takes to one endpoint: a link through the node
// connector (a new one, or the live one the store holds for the node that
// answers), then a channel of the type on it, whose answer must name the
// same major version. Providers differ only in which endpoints they try and
// what they make of a failed attempt.
class channel_opener_t {
public:
  enum class stage_t { connect, open };

  // Where an attempt failed, and the failure itself.
  struct failure_t {
    stage_t stage;
    std::exception_ptr cause;
  };

  // The link is there; the channel is asked for next.
  using connected_t = std::function<void(const link::link_t& link)>;
  // (a failure, no stream) or (nothing, the stream, which the callee owns).
  using done_t = std::function<void(std::optional<failure_t> failure, std::unique_ptr<io::message_stream_t> stream)>;

  // Everything given must outlive the opener.
  channel_opener_t(boost::asio::io_context& io, link::node_connector_t& connector, link::link_store_t& store,
                   const channel_type_t& type);

  // Runs the road once; `connected` (may be empty) and `done` are called from
  // the event loop, never inside this call, and only while the guard's alive
  // flag is down. A channel that opens after the flag went up is closed at once.
  void open(const boost::asio::ip::tcp::endpoint& endpoint, util::callback_wrapper_t& guard, connected_t connected,
            done_t done);

  // What a provider's caller gets for a failed attempt: "Cannot connect to "
  // or "Cannot open channel <type> with ", the endpoint, ": " and the
  // failure's text, with the failure's code when it was a system error.
  channel_provider_t::error_t error(const boost::asio::ip::tcp::endpoint& endpoint, const failure_t& failure) const;
  // The same words as a provider's log line says them, starting in lower case.
  std::string describe(const boost::asio::ip::tcp::endpoint& endpoint, const failure_t& failure) const;

  const channel_type_t& type() const noexcept { return type_; }

private:
  // The stream waits here while the open is pending; whoever takes it owns it.
  using stream_holder_t = std::shared_ptr<std::unique_ptr<link::channel_message_stream_t>>;

  void on_connected(std::exception_ptr error, link::link_store_t::position_t position,
                    util::callback_wrapper_t& guard, const connected_t& connected, const done_t& done);
  void on_opened(std::exception_ptr error, boost::asio::const_buffer reply, link::link_t& link,
                 link::link_t::channel_position_t channel, const stream_holder_t& holder, const done_t& done);
  // The words of error() and describe(), after `cannot` ("Cannot" or "cannot").
  std::string failure_text(const char* cannot, const boost::asio::ip::tcp::endpoint& endpoint,
                           const failure_t& failure) const;

  boost::asio::io_context& io_;
  link::node_connector_t& connector_;
  link::link_store_t& store_;
  const channel_type_t& type_;
};

}  // namespace vx::channel
