// zelta-vexad-echo: the daemon with one test-only service at the end of its
// list, which serves the echo channel on every node link.
#include <memory>
#include <stdexcept>

#include "core/daemon_main.hpp"
#include "core/make_services.hpp"
#include "echo/echo.hpp"
#include "vx/link/link_store_service.hpp"

namespace {

vx::service::link_store_t& find_link_store(vx::util::service_list_t& services) {
  for (auto& service : services)
    if (auto* found = dynamic_cast<vx::service::link_store_t*>(service.get())) return *found;
  throw std::logic_error("zelta-vexad-echo: the daemon's list has no link store");
}

vx::util::service_list_t make_services_and_echo(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                                vx::orsad::tie_t& tie) {
  vx::util::service_list_t services = vx::service::make_services(io, config, tie);
  services.push_back(std::make_unique<vx::testbed::echo_t>(io, find_link_store(services)));
  return services;
}

}  // namespace

int main(int argc, char** argv) { vx::core::daemon_main(argc, argv, make_services_and_echo); }
