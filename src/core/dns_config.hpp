#pragma once

#include <optional>

#include "util/service.hpp"
#include "dns/config.hpp"
#include "vexad_config.pb.h"

namespace vx::service {

// Holds the resolver file while some switched-on channel finds its uplink by
// DNS. The file is read again on every configuration in that case, changed or
// not, so an edited file takes effect on the next SIGHUP. Comes before the
// resolver and the channel services in the list, which read the stored
// configuration in the same pass.
class dns_config_t : public vx::util::service_t {
public:
  explicit dns_config_t(const zt::VexaDConfig& config);
  ~dns_config_t() override;

  // A file that cannot be opened, read or that names no name server throws
  // the loader's error.
  void reload() override;

  // Empty while no channel uses DNS. The reference stays valid for the
  // service's life.
  const std::optional<vx::dns::config_t>& resolver_config() const { return resolver_config_; }

private:
  bool dns_in_use() const;

  const zt::VexaDConfig& config_;
  std::optional<vx::dns::config_t> resolver_config_;
};

}  // namespace vx::service
