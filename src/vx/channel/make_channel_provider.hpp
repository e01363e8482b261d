#pragma once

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

// The provider for one channel service's uplink choice, of that service's
// channel type: a fixed address gives the static provider, a DNS service the
// DNS provider (its domain, or else the resolver file's search list; this
// node's own endpoints left out), discovery the discovery provider. No choice,
// or "none", gives no provider. Everything given by reference must outlive
// the provider. An address that does not parse throws its
// boost::system::system_error; nothing else fails here.
std::unique_ptr<vx::channel::channel_provider_t> make_channel_provider(
    const zt::Uplink& uplink, boost::asio::io_context& io, const vx::channel::channel_type_t& type,
    const std::optional<vx::dns::config_t>& dns_config, vx::dns::service_resolver_t& resolver,
    discovery_t& discovery, link_store_t& link_store, node_connector_t& node_connector);

}  // namespace vx::service
