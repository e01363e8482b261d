#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "uplink.pb.h"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/channel_provider.hpp"

namespace vx::service {

class discovery_t;
class link_store_t;
class node_connector_t;
class pki_t;

// The uplink choice a channel service applied last: its uplink object gets a
// new provider of the service's channel type when the configuration chooses
// another uplink, and when the node's credentials changed. Everything given
// by reference outlives it and the providers it makes.
class uplink_choice_t {
public:
  using set_provider_t = std::function<void(std::unique_ptr<vx::channel::channel_provider_t> provider)>;

  uplink_choice_t(boost::asio::io_context& io, const vx::channel::channel_type_t& type,
                  const std::optional<vx::dns::config_t>& dns_config, vx::dns::service_resolver_t& resolver,
                  discovery_t& discovery, link_store_t& link_store, node_connector_t& node_connector, pki_t& pki);

  // Hands `set_provider` the provider for `choice` (null for none) when the
  // choice or the credentials changed. True when the choice changed: it is
  // the applied one now. An address that does not parse throws, and the
  // choice applied before stays.
  bool apply(const zt::Uplink& choice, const set_provider_t& set_provider);
  // Nothing is applied: the next apply hands over a provider whatever it gets.
  void clear() { applied_.Clear(); }

private:
  boost::asio::io_context& io_;
  const vx::channel::channel_type_t& type_;
  const std::optional<vx::dns::config_t>& dns_config_;
  vx::dns::service_resolver_t& resolver_;
  discovery_t& discovery_;
  link_store_t& link_store_;
  node_connector_t& node_connector_;
  pki_t& pki_;
  zt::Uplink applied_;
};

}  // namespace vx::service
