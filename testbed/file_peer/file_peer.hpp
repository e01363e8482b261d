#pragma once

#include <string>
#include <vector>

#include "io/callback_wrapper.hpp"
#include "util/service.hpp"

namespace vx::service {
class file_t;
}

namespace vx::testbed {

// Test and demo only: at every configuration, hands each of its files to the
// file service's remote scanner, so that they travel through the configured
// FILE uplink, and logs each outcome at Notice as "File peer: <path>: clean",
// "... detect <name>", "... unknown" or "... error <text>". Comes after the
// file service in the list, so it sees the channel of the same pass.
class file_peer_t : public vx::util::service_t, private vx::util::callback_wrapper_t {
public:
  file_peer_t(vx::service::file_t& file_service, std::vector<std::string> paths);
  ~file_peer_t() override;

  void reload() override;

private:
  vx::service::file_t& file_service_;
  const std::vector<std::string> paths_;
};

}  // namespace vx::testbed
