#pragma once

#include <optional>

#include <boost/asio/io_context.hpp>

#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "util/service.hpp"

namespace vx::service {

// The daemon's one SRV resolver. It comes right after the DNS-configuration
// service in the list, so the resolver file read in a reload is applied
// before any channel service of the same reload builds its provider.
class dns_service_resolver_t : public vx::util::service_t {
public:
  // `config` is the optional resolver file the DNS-configuration service
  // keeps; it must outlive this service.
  dns_service_resolver_t(boost::asio::io_context& io, const std::optional<vx::dns::config_t>& config);
  ~dns_service_resolver_t() override;

  // Applies the stored resolver file on every reload, changed or not; with
  // none stored (DNS no longer used) the last one applied stays in force.
  void reload() override;

  vx::dns::service_resolver_t& resolver() noexcept { return resolver_; }

private:
  const std::optional<vx::dns::config_t>& config_;
  vx::dns::service_resolver_t resolver_;
};

}  // namespace vx::service
