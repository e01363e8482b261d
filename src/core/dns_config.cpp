/*
 * Loads or drops the resolver configuration on each reload, depending on whether the current
 * record needs DNS.
 */
#include "core/dns_config.hpp"

#include "cf/log_sink.hpp"

namespace vx::service {

dns_config_t::dns_config_t(const zt::VexaDConfig& config) : config_(config) {}

dns_config_t::~dns_config_t() = default;

bool dns_config_t::dns_in_use() const
{
  return (config_.file_channel() && config_.file_uplink().has_dns()) ||
         (config_.engine_channel() && config_.engine_uplink().has_dns()) ||
         (config_.url_channel() && config_.url_uplink().has_dns());
}

void dns_config_t::reload()
{
  if (dns_in_use()) {
    // If the loader throws, the assignment does not happen and the previously stored configuration
    // stays in place.
    resolver_config_ = vx::dns::load_config(config_.dns_resolver_conf_path());
    return;
  }
  if (vx::util::log_enabled(vx::util::log_debug))
    vx::util::log_sink(vx::util::log_debug, "DNS is not used; will not load DNS config");
  resolver_config_.reset();
}

}  // namespace vx::service
