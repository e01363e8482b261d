/*
 * Checks how an uplink setting selects the channel provider: a socket address gives the static
 * one, a DNS service the resolving one, discovery its own, and none or an unset choice a null
 * pointer. The fixture builds real services around one event loop, and the tests examine the
 * provider they get through dynamic_cast without running that loop. Configuration is changed in
 * place: the search list before a provider is built, the listen address before the services are
 * reloaded.
 */
#include "vx/channel/make_channel_provider.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "vexad_config.pb.h"
#include "vx/channel/discovery_channel_provider.hpp"
#include "vx/channel/dns_channel_provider.hpp"
#include "vx/channel/static_channel_provider.hpp"
#include "vx/discovery/discovery_service.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_acceptor_service.hpp"
#include "vx/link/node_connector_service.hpp"
#include "vx/link/pki.hpp"
#include "support/unused_port.hpp"

namespace vx::service {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

const vx::channel::channel_type_t factory_type{"factory-test@vexad.invalid", 1, 0};

unsigned short free_port(boost::asio::io_context&) { return vx::test::unused_port(); }

zt::Uplink socket_uplink(const std::string& address, std::uint32_t port) {
  zt::Uplink uplink;
  uplink.mutable_socket()->set_address(address);
  uplink.mutable_socket()->set_port(port);
  return uplink;
}

zt::Uplink dns_uplink(const std::string& service, const std::optional<std::string>& domain) {
  zt::Uplink uplink;
  uplink.mutable_dns()->set_service_name(service);
  // Leaving the field unset is not the same as setting an empty domain: an unset one makes the
  // factory use the search list, a set one replaces that list whatever it contains.
  if (domain) uplink.mutable_dns()->set_domain(*domain);
  return uplink;
}

// The services the factory draws on, as the daemon builds them, unconfigured.
class make_channel_provider_test : public ::testing::Test {
protected:
  std::unique_ptr<vx::channel::channel_provider_t> make(const zt::Uplink& uplink) {
    return make_channel_provider(uplink, io, factory_type, dns_config, resolver, discovery, link_store,
                                 node_connector);
  }

  // The order matters: members are built from ones declared above them, so moving a service up
  // would hand it objects that are not constructed yet.
  boost::asio::io_context io;
  zt::VexaDConfig config;
  pki_t pki{config};
  link_store_t link_store{io};
  node_acceptor_t node_acceptor{io, config, pki, link_store};
  node_connector_t node_connector{io, pki, link_store};
  discovery_t discovery{io, config, node_acceptor};
  // Empty means that no resolver file is loaded. The factory and the resolver are given this same
  // object.
  std::optional<vx::dns::config_t> dns_config;
  vx::dns::service_resolver_t resolver{io, dns_config};
};

TEST_F(make_channel_provider_test, a_fixed_address_gives_the_static_provider_for_its_endpoint) {
  struct case_t {
    const char* name;
    zt::Uplink uplink;
    tcp::endpoint endpoint;
  };
  // Ports above 16 bits are cut and not refused: 65536 is 0x10000, whose low 16 bits are 0, and
  // 65537 + 80 = 65617 leaves 65617 - 65536 = 81.
  const case_t cases[] = {
      {"IPv4", socket_uplink("192.0.2.7", 7000), {make_address("192.0.2.7"), 7000}},
      {"IPv6", socket_uplink("::1", 443), {make_address("::1"), 443}},
      {"only the low 16 bits of the port", socket_uplink("::1", 65536), {make_address("::1"), 0}},
      {"low 16 bits of a larger port", socket_uplink("10.0.0.1", 65537 + 80), {make_address("10.0.0.1"), 81}},
      {"an IPv6 scope after a percent sign", socket_uplink("fe80::1%1", 22), {make_address("fe80::1%1"), 22}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = make(c.uplink);
    // The cast gives null both for another kind of provider and for no provider, so the assertion
    // below covers the two.
    const auto* fixed = dynamic_cast<const vx::channel::static_channel_provider_t*>(provider.get());
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->endpoint(), c.endpoint);
  }
}

TEST_F(make_channel_provider_test, a_dns_service_searches_its_domain_or_the_resolver_files_list) {
  struct case_t {
    const char* name;
    zt::Uplink uplink;
    std::optional<std::vector<std::string>> search;  // nothing: no resolver file loaded
    std::vector<std::string> domains;
  };
  const case_t cases[] = {
      {"a domain, the search list unused", dns_uplink("vexad", "example.org"),
       std::vector<std::string>{"a.example", "b.example"}, {"example.org"}},
      {"an empty domain is a domain all the same", dns_uplink("vexad", ""),
       std::vector<std::string>{"a.example"}, {""}},
      {"no domain: the search list in its order", dns_uplink("vexad", std::nullopt),
       std::vector<std::string>{"b.example", "a.example"}, {"b.example", "a.example"}},
      {"no domain and no search list", dns_uplink("vexad", std::nullopt), std::vector<std::string>{}, {}},
      {"no domain and no resolver file", dns_uplink("vexad", std::nullopt), std::nullopt, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's list; otherwise the case without a resolver file would still find
    // one.
    dns_config.reset();
    if (c.search) {
      dns_config.emplace();
      dns_config->search = *c.search;
    }
    const auto provider = make(c.uplink);
    const auto* dns = dynamic_cast<const vx::channel::dns_channel_provider_t*>(provider.get());
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->service(), "vexad");
    // Compared as a list, so the order of the search domains counts as well as their presence.
    EXPECT_EQ(dns->domains(), c.domains);
  }
}

TEST_F(make_channel_provider_test, the_dns_provider_leaves_out_what_the_discovery_service_knows_as_own) {
  const auto provider = make(dns_uplink("vexad", "example.org"));
  const auto& filter = dynamic_cast<const vx::channel::dns_channel_provider_t&>(*provider).filter();
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter({make_address("127.0.0.1"), 7000})) << "no listener yet: every endpoint is kept";

  // The filter follows the reloads made after the provider was built.
  config.mutable_listen_address()->mutable_socket()->set_address("127.0.0.1");
  config.mutable_listen_address()->mutable_socket()->set_port(free_port(io));
  // The acceptor opens its listener first; the discovery service, which was built with the
  // acceptor, reloads after it.
  node_acceptor.reload();
  discovery.reload();
  const tcp::endpoint listening = node_acceptor.listener()->local_endpoint();
  // False means left out. An endpoint is the node's own only if address and port both match: the
  // next port on the same address is kept, and so is the same port on another address.
  EXPECT_FALSE(filter(listening));
  EXPECT_TRUE(filter({listening.address(), static_cast<unsigned short>(listening.port() + 1)}));
  EXPECT_TRUE(filter({make_address("192.0.2.1"), listening.port()}));
}

TEST_F(make_channel_provider_test, discovery_gives_the_discovery_provider_and_none_no_provider) {
  zt::Uplink discover;
  discover.mutable_discover();
  // The temporary provider lives until the end of the full expression, long enough for the cast
  // result to be compared with null.
  EXPECT_NE(dynamic_cast<vx::channel::discovery_channel_provider_t*>(make(discover).get()), nullptr);

  zt::Uplink none;
  none.mutable_none();
  EXPECT_EQ(make(none), nullptr);
  EXPECT_EQ(make(zt::Uplink()), nullptr);
}

TEST_F(make_channel_provider_test, an_address_that_does_not_parse_throws_its_parse_error) {
  for (const char* address : {"", "example.org", "192.0.2.300", "::1::2", "127.0.0.1:80"}) {
    SCOPED_TRACE(address);
    try {
      make(socket_uplink(address, 80));
      // Without this, an address that was accepted would pass unnoticed, as the checks sit in the
      // handler.
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
      // The text has to be the code's message and nothing more, so the factory may not put words
      // of its own in front.
      EXPECT_EQ(std::string(e.what()), e.code().message());
    }
  }
}

}  // namespace
}  // namespace vx::service
