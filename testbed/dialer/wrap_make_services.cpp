// Appends the dialer to the daemon's own service list. The linker sends the
// life cycle's call of make_services here (--wrap) and the call below to the
// daemon's make_services itself.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/make_services.hpp"
#include "dialer/dialer.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_connector_service.hpp"

namespace vx::testbed {

// External names, as the linker's --wrap wants them.
vx::util::service_list_t real_make_services(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                            vx::orsad::tie_t& tie) __asm__("__real_" VX_MAKE_SERVICES_SYMBOL);
vx::util::service_list_t wrapped_make_services(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                               vx::orsad::tie_t& tie) __asm__("__wrap_" VX_MAKE_SERVICES_SYMBOL);

namespace {

template <class Service>
Service& find(vx::util::service_list_t& services) {
  for (auto& service : services)
    if (auto* found = dynamic_cast<Service*>(service.get())) return *found;
  throw std::logic_error("zelta-vexad-dialer: a service the dialer needs is not in the daemon's list");
}

}  // namespace

vx::util::service_list_t wrapped_make_services(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                               vx::orsad::tie_t& tie) {
  vx::util::service_list_t services = real_make_services(io, config, tie);
  if (const char* peer = std::getenv("VX_TESTBED_DIAL"); peer != nullptr && *peer != '\0') {
    services.push_back(std::make_unique<vx::testbed::dialer_t>(io, find<vx::service::node_connector_t>(services),
                                                               find<vx::service::link_store_t>(services),
                                                               vx::testbed::dialer_t::parse_endpoint(peer)));
  }
  return services;
}

}  // namespace vx::testbed
