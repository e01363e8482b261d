/*
 * Builds the daemon's service list with make_services and checks its order, its silence before
 * start and its release. The fixture joins a tie_t to a peer over a socket pair, so anything the
 * services send through the tie arrives in peer_.received(). Each test builds its own list from
 * the fixture's loop, configuration and tie.
 */
#include "core/make_services.hpp"

#include <chrono>
#include <iterator>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/dns_config.hpp"
#include "core/log_service.hpp"
#include "core/orsad_tie.hpp"
#include "dns/dns_service_resolver.hpp"
#include "ql/ql_service.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/engine/engine_service.hpp"
#include "vx/discovery/discovery_service.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "lindle/lindle_service.hpp"
#include "orsad_peer/orsad_peer.hpp"
#include "orsad_peer/orsad_wire.hpp"
#include "pellow/pellow_service.hpp"
#include "vx/channel/file/file_service.hpp"
#include "vx/channel/url/url_service.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_acceptor_service.hpp"
#include "vx/link/node_connector_service.hpp"
#include "vx/link/pki.hpp"

namespace {

class MakeServices : public ::testing::Test, public vx::orsad::tie_t::delegate_t {
protected:
  // Members are initialised in declaration order, so io_ must precede the sockets and pair_ must
  // precede peer_ and tie_, which each move one end out of it. After that pair_ holds only
  // moved-from ends.
  MakeServices()
      : pair_(vx::testbed::make_socket_pair(io_)),
        peer_(std::move(pair_.orsad_end)),
        tie_(*this, vx::io::make_length_prefixed_stream(std::move(pair_.daemon_end)))
  {
  }

  // Neither test breaks the link, so an error report from the tie fails the running test.
  void on_error(std::exception_ptr) override { ADD_FAILURE() << "tie failed"; }

  boost::asio::io_context io_;
  vx::testbed::socket_pair_t pair_;
  vx::testbed::orsad_peer_t peer_;
  vx::orsad::tie_t tie_;
  zt::VexaDConfig config_;
};

// Reload order: the log first, so that every later service logs under the new
// settings; the resolver file before the services that read it.
TEST_F(MakeServices, services_are_listed_in_reload_order)
{
  auto services = vx::service::make_services(io_, config_, tie_);
  // An assertion that stops the test, since the lookups below would step past the end of a shorter
  // list.
  ASSERT_EQ(services.size(), 15u);
  auto it = services.begin();
  // The cast gives null for a service of another type as well as for an empty entry, so each line
  // checks both position and presence.
  EXPECT_NE(dynamic_cast<vx::service::log_t*>(std::next(it, 0)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::pki_t*>(std::next(it, 1)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::dns_config_t*>(std::next(it, 2)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::dns_service_resolver_t*>(std::next(it, 3)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::link_store_t*>(std::next(it, 4)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::stat_hub_t*>(std::next(it, 5)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::node_acceptor_t*>(std::next(it, 6)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::node_connector_t*>(std::next(it, 7)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::discovery_t*>(std::next(it, 8)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::pellow_t*>(std::next(it, 9)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::ql_t*>(std::next(it, 10)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::lindle_t*>(std::next(it, 11)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::file_t*>(std::next(it, 12)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::engine_t*>(std::next(it, 13)->get()), nullptr);
  EXPECT_NE(dynamic_cast<vx::service::url_t*>(std::next(it, 14)->get()), nullptr);
}

TEST_F(MakeServices, construction_is_idle_and_stopping_releases_everything)
{
  auto services = vx::service::make_services(io_, config_, tie_);
  // Gives work queued by the constructors 50 ms to run; a request sent by one of them would show
  // up at the peer.
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(peer_.received().empty());
  vx::util::stop_all(services);
  // stop_all empties the entries but keeps the list's length, so the loop still visits each slot.
  for (const auto& service : services) EXPECT_EQ(service, nullptr);
}

}  // namespace
