// zelta-vexad-file-peer: the daemon with one test-only service at the end of
// its list, which hands the files named on its command line to the file
// service's remote scanner at every configuration and logs each verdict.
// Run it under the stand-in OrsaD: orsad --daemon zelta-vexad-file-peer
// --config FILE -- PATH...
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/daemon_main.hpp"
#include "core/make_services.hpp"
#include "file_peer/file_peer.hpp"
#include "vx/channel/file/file_service.hpp"

namespace {

std::vector<std::string> paths;

vx::util::service_list_t make_services_and_peer(boost::asio::io_context& io, const zt::VexaDConfig& config,
                                                vx::orsad::tie_t& tie)
{
  vx::util::service_list_t services = vx::service::make_services(io, config, tie);
  for (auto& service : services) {
    if (auto* file = dynamic_cast<vx::service::file_t*>(service.get())) {
      services.push_back(std::make_unique<vx::testbed::file_peer_t>(*file, paths));
      return services;
    }
  }
  throw std::logic_error("zelta-vexad-file-peer: the daemon has no file service");
}

}  // namespace

int main(int argc, char** argv)
{
  // The files are the peer's own; the daemon sees its name alone.
  paths.assign(argv + 1, argv + argc);
  vx::core::daemon_main(argc > 0 ? 1 : 0, argv, make_services_and_peer);
}
