/*
 * Picks the channel provider that matches the kind of uplink configured and hands it the services
 * it needs. The connector and the link store go to each kind of provider; the resolver and the
 * endpoint filter are used for DNS alone, the requester for discovery alone. Nothing is kept here
 * between calls, and the caller owns the result.
 */
#include "vx/channel/make_channel_provider.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vx/channel/discovery_channel_provider.hpp"
#include "vx/channel/dns_channel_provider.hpp"
#include "vx/channel/static_channel_provider.hpp"
#include "vx/discovery/discovery_service.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_connector_service.hpp"

namespace vx::service {

std::unique_ptr<vx::channel::channel_provider_t> make_channel_provider(
    const zt::Uplink& uplink, boost::asio::io_context& io, const vx::channel::channel_type_t& type,
    const std::optional<vx::dns::config_t>& dns_config, vx::dns::service_resolver_t& resolver,
    discovery_t& discovery, link_store_t& link_store, node_connector_t& node_connector) {
  switch (uplink.kind_case()) {
    case zt::Uplink::kSocket: {
      // Throws the parse error, with the error's message as its text.
      const boost::asio::ip::address address = boost::asio::ip::make_address(uplink.socket().address());
      // The port is not range-checked: only its low 16 bits count.
      const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(uplink.socket().port()));
      // Reached only when the address has parsed, so a bad one throws before any provider exists.
      return std::make_unique<vx::channel::static_channel_provider_t>(io, node_connector.connector(),
                                                                      link_store.store(), type, endpoint);
    }
    case zt::Uplink::kDns: {
      std::vector<std::string> domains;
      // A domain set in the uplink replaces the search list rather than adding to it: with a
      // search list of two names, a set domain still gives a list of one, and no domain gives both
      // names in their order.
      if (uplink.dns().has_domain()) {
        domains.push_back(uplink.dns().domain());
      } else if (dns_config) {
        // Without a loaded resolver file the list stays empty, and every
        // request fails with "Cannot find service".
        domains = dns_config->search;
      }
      return std::make_unique<vx::channel::dns_channel_provider_t>(
          io, resolver, node_connector.connector(), link_store.store(), type, uplink.dns().service_name(),
          std::move(domains), discovery.endpoint_filter());
    }
    case zt::Uplink::kDiscover:
      return std::make_unique<vx::channel::discovery_channel_provider_t>(io, discovery.requester(),
                                                                         node_connector.connector(),
                                                                         link_store.store(), type);
    // An explicit "none" and a choice never made are treated alike.
    case zt::Uplink::kNone:
    case zt::Uplink::KIND_NOT_SET:
      break;
  }
  // Null is a valid result, not a failure: uplink_t::set_provider takes it as having no uplink.
  return nullptr;
}

}  // namespace vx::service
