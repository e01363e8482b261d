/*
 * Hands the stored DNS configuration to the resolver at construction and again on reload, reading
 * it afresh through the reference each time.
 */
#include "dns/dns_service_resolver.hpp"

namespace vx::service {

dns_service_resolver_t::dns_service_resolver_t(boost::asio::io_context& io,
                                               const std::optional<vx::dns::config_t>& config)
    : config_(config), resolver_(io, config) {}

dns_service_resolver_t::~dns_service_resolver_t() = default;

void dns_service_resolver_t::reload() {
  if (config_) resolver_.set_config(*config_);
}

}  // namespace vx::service
