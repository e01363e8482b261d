// zelta-vexad-dialer: the daemon with one test-only service at the end of its
// list, which links to the peer node named by VX_TESTBED_DIAL (address:port)
// and holds that link, as a channel service would.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/daemon_main.hpp"
#include "core/make_services.hpp"
#include "dialer/dialer.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_connector_service.hpp"

namespace {

template <class Service>
Service& find(vx::util::service_list_t& services) {
  for (auto& service : services)
    if (auto* found = dynamic_cast<Service*>(service.get())) return *found;
  throw std::logic_error("zelta-vexad-dialer: a service the dialer needs is not in the daemon's list");
}

vx::util::service_list_t make_services_and_dialer(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                                  vx::orsad::tie_t& tie) {
  vx::util::service_list_t services = vx::service::make_services(io, config, tie);
  if (const char* peer = std::getenv("VX_TESTBED_DIAL"); peer != nullptr && *peer != '\0') {
    services.push_back(std::make_unique<vx::testbed::dialer_t>(io, find<vx::service::node_connector_t>(services),
                                                               find<vx::service::link_store_t>(services),
                                                               vx::testbed::dialer_t::parse_endpoint(peer)));
  }
  return services;
}

}  // namespace

int main(int argc, char** argv) { vx::core::daemon_main(argc, argv, make_services_and_dialer); }
