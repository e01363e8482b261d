#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/callback_wrapper.hpp"
#include "vx/channel/channel_opener.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::channel {

// The uplink at a fixed address: each request connects (or shares the stored
// link) and opens a channel of its own, once, without retrying and without
// logging; the uplink object logs the outcome.
class static_channel_provider_t : public channel_provider_t, private util::callback_wrapper_t {
public:
  // Everything given by reference must outlive the provider.
  static_channel_provider_t(boost::asio::io_context& io, link::node_connector_t& connector, link::link_store_t& store,
                            const channel_type_t& type, const boost::asio::ip::tcp::endpoint& endpoint);
  ~static_channel_provider_t() override;

  void get_channel(callback_t callback) override;

  const boost::asio::ip::tcp::endpoint& endpoint() const noexcept { return endpoint_; }

private:
  channel_opener_t opener_;
  const boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vx::channel
