#pragma once

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "dns/config.hpp"
#include "dns/dns_service_resolver.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "vexad_config.pb.h"
#include "vx/discovery/discovery_service.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_acceptor_service.hpp"
#include "vx/link/node_connector_service.hpp"
#include "vx/link/pki.hpp"

namespace vx::channel::test {

// What a channel service under test is built on: a log capture, a folder of
// its own, the loop, the configuration, and the services through which a
// channel service reaches its uplink, made as the daemon makes them (no
// resolver file). A test's fixture adds the service and what only it needs.
class channel_service_base_t : public ::testing::Test {
protected:
  channel_service_base_t()
      : pki_(config_),
        resolver_(io_, dns_config_),
        link_store_(io_),
        node_acceptor_(io_, config_, pki_, link_store_),
        node_connector_(io_, pki_, link_store_),
        discovery_(io_, config_, node_acceptor_)
  {
  }

  vx::test::log_lines_t log_;
  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  zt::VexaDConfig config_;
  std::optional<vx::dns::config_t> dns_config_;
  vx::service::pki_t pki_;
  vx::service::dns_service_resolver_t resolver_;
  vx::service::link_store_t link_store_;
  vx::service::node_acceptor_t node_acceptor_;
  vx::service::node_connector_t node_connector_;
  vx::service::discovery_t discovery_;
};

}  // namespace vx::channel::test
