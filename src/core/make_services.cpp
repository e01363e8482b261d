#include "core/make_services.hpp"

#include <memory>
#include <utility>

#include "core/dns_config.hpp"
#include "core/log_service.hpp"
#include "core/orsad_tie.hpp"
#include "dns/dns_service_resolver.hpp"
#include "lindle/lindle_service.hpp"
#include "pellow/pellow_service.hpp"
#include "ql/ql_service.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/file/file_service.hpp"
#include "vx/channel/engine/engine_service.hpp"
#include "vx/channel/url/url_service.hpp"
#include "vx/discovery/discovery_service.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_acceptor_service.hpp"
#include "vx/link/node_connector_service.hpp"
#include "vx/link/pki.hpp"

namespace vx::service {

// The whole order, as the node link layer, discovery and the channel services
// join it:
//
//   log, pki, dns_config, dns_service_resolver, link_store, stat_hub,
//   node_acceptor, node_connector, discovery, pellow, ql, lindle,
//   file, engine, url
//
// Each service goes in at its own place, both in the construction below and in
// the list at the end. The order matters: a service may read what the ones
// before it applied in the same reload pass (the resolver and the channel
// services read dns_config's resolver file, the node connector takes the
// credentials the PKI service has just read), and the services are destroyed
// from the last to the first, users before what they use.
vx::util::service_list_t make_services(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                       vx::orsad::tie_t& tie)
{
  // Until the list owns them, each service is held by its own pointer, so a
  // constructor that throws has the ones before it destroyed in reverse order.
  auto log = std::make_unique<log_t>(config);
  auto pki = std::make_unique<pki_t>(config);
  auto dns_config = std::make_unique<dns_config_t>(config);
  auto dns_service_resolver = std::make_unique<dns_service_resolver_t>(io, dns_config->resolver_config());
  auto link_store = std::make_unique<link_store_t>(io);
  auto stat_hub = std::make_unique<stat_hub_t>(io, tie);
  auto node_acceptor = std::make_unique<node_acceptor_t>(io, config, *pki, *link_store);
  auto node_connector = std::make_unique<node_connector_t>(io, *pki, *link_store);
  auto discovery = std::make_unique<discovery_t>(io, config, *node_acceptor);
  auto pellow = std::make_unique<pellow_t>(io, tie);
  auto ql = std::make_unique<ql_t>(io, config, tie);
  auto lindle = std::make_unique<lindle_t>(io, tie);
  auto file = std::make_unique<file_t>(io, config, *link_store, *node_connector, dns_service_resolver->resolver(),
                                       dns_config->resolver_config(), *discovery, *pki, pellow->client(), *stat_hub);
  auto engine = std::make_unique<engine_t>(io, config, *link_store, *node_connector, dns_service_resolver->resolver(),
                                           dns_config->resolver_config(), *discovery, *pki, ql->client(), *stat_hub,
                                           tie);
  auto url = std::make_unique<url_t>(io, config, *link_store, *node_connector, dns_service_resolver->resolver(),
                                     dns_config->resolver_config(), *discovery, *pki, lindle->client(), *stat_hub);

  vx::util::service_list_t services;
  services.push_back(std::move(log));
  services.push_back(std::move(pki));
  services.push_back(std::move(dns_config));
  services.push_back(std::move(dns_service_resolver));
  services.push_back(std::move(link_store));
  services.push_back(std::move(stat_hub));
  services.push_back(std::move(node_acceptor));
  services.push_back(std::move(node_connector));
  services.push_back(std::move(discovery));
  services.push_back(std::move(pellow));
  services.push_back(std::move(ql));
  services.push_back(std::move(lindle));
  services.push_back(std::move(file));
  services.push_back(std::move(engine));
  services.push_back(std::move(url));
  return services;
}

}  // namespace vx::service
