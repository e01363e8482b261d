#include "vx/discovery/discovery_service.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "discovery.pb.h"
#include "vx/discovery/interfaces.hpp"
#include "vx/discovery/text.hpp"
#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_acceptor_service.hpp"
#include "vx/link/pki.hpp"

// The requester is never asked to discover here: it would broadcast on the
// host's own interfaces.

namespace vx::service {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using vx::discovery::endpoint_text;
using vx::discovery::test::bytes;
using vx::discovery::test::log_capture_t;
using vx::discovery::test::run_until;
using vx::discovery::test::udp_peer_t;
using vx::link::test::pki_file;

const std::string listening = "Discovery responder: listening at ";
const std::string disabled = "Discovery responder: disabled";

unsigned short free_udp_port(boost::asio::io_context& io) {
  udp::socket probe(io, udp::endpoint(udp::v6(), 0));
  return probe.local_endpoint().port();
}

unsigned short free_tcp_port(boost::asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(tcp::v6(), 0));
  return probe.local_endpoint().port();
}

class discovery_service_test : public ::testing::Test {
protected:
  discovery_service_test() { config.set_rsa_key_path(pki_file("rsa.key")); }

  void listen_at(const std::string& address, unsigned short port) {
    auto* socket = config.mutable_listen_address()->mutable_socket();
    socket->set_address(address);
    socket->set_port(port);
  }

  // As the core does it: the node acceptor first, discovery after it.
  void reload() {
    pki.reload();
    node_acceptor.reload();
    service.reload();
  }

  std::vector<std::string> discovery_lines() const {
    std::vector<std::string> result;
    for (const auto& line : log.starting_with("Discovery")) result.push_back(line.text);
    return result;
  }

  // The response a loopback requester gets on the configured port.
  vx::discovery::Response ask() {
    udp_peer_t requester(io);
    requester.send_to(bytes({0, 0, 0, 0}),
                      udp::endpoint(make_address("127.0.0.1"), config.discovery_responder_port() & 0xFFFF));
    vx::discovery::Response response;
    if (!run_until(io, [&] { return !requester.received.empty(); })) return response;
    EXPECT_TRUE(response.ParseFromString(requester.received[0].bytes));
    return response;
  }

  log_capture_t log;
  boost::asio::io_context io;
  zt::VexaDConfig config;
  pki_t pki{config};
  link_store_t link_store{io};
  node_acceptor_t node_acceptor{io, config, pki, link_store};
  discovery_t service{io, config, node_acceptor};
};

TEST_F(discovery_service_test, reload_table) {
  const unsigned short udp_port = free_udp_port(io);
  config.set_discovery_responder_port(udp_port);

  // No listen endpoint: the requester's port only, nothing logged.
  reload();
  EXPECT_EQ(service.requester().port(), udp_port);
  EXPECT_EQ(service.responder(), nullptr);
  EXPECT_TRUE(discovery_lines().empty());

  // A listen endpoint: one line, and replies carry the acceptor's endpoint.
  const unsigned short tcp_port = free_tcp_port(io);
  listen_at("127.0.0.1", tcp_port);
  log.clear();
  reload();
  ASSERT_NE(service.responder(), nullptr);
  const auto lines = log.starting_with(listening);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, listening + "0.0.0.0:" + std::to_string(udp_port));
  EXPECT_EQ(lines[0].level, vx::util::log_notice);
  auto response = ask();
  EXPECT_EQ(response.address(), "127.0.0.1");
  EXPECT_EQ(response.port(), tcp_port);

  // Unchanged: the same responder, not a line.
  const auto* responder = service.responder();
  log.clear();
  reload();
  reload();
  EXPECT_EQ(service.responder(), responder);
  EXPECT_TRUE(discovery_lines().empty());

  // The listen port changes: a new responder with the new port.
  const unsigned short second_tcp_port = free_tcp_port(io);
  listen_at("127.0.0.1", second_tcp_port);
  log.clear();
  reload();
  EXPECT_EQ(log.starting_with(listening).size(), 1u);
  EXPECT_EQ(ask().port(), second_tcp_port);

  // The discovery port changes: the responder moves, the requester follows.
  const unsigned short second_udp_port = free_udp_port(io);
  config.set_discovery_responder_port(second_udp_port);
  log.clear();
  reload();
  EXPECT_EQ(service.requester().port(), second_udp_port);
  EXPECT_EQ(log.count(listening + "0.0.0.0:" + std::to_string(second_udp_port)), 1);
  EXPECT_EQ(ask().port(), second_tcp_port);

  // No listen endpoint any more: disabled once.
  config.clear_listen_address();
  log.clear();
  reload();
  reload();
  EXPECT_EQ(service.responder(), nullptr);
  EXPECT_EQ(discovery_lines(), std::vector<std::string>{disabled});
  EXPECT_EQ(log.starting_with(disabled)[0].level, vx::util::log_notice);

  // Only the requester's port follows while nothing listens; a value above
  // 16 bits keeps its low 16.
  config.set_discovery_responder_port(0x10000 + 7000);
  reload();
  EXPECT_EQ(service.requester().port(), 7000);
  EXPECT_EQ(discovery_lines(), std::vector<std::string>{disabled});
}

TEST_F(discovery_service_test, every_address_listens_dual_stack_and_answers_with_the_port_only) {
  const unsigned short udp_port = free_udp_port(io);
  const unsigned short tcp_port = free_tcp_port(io);
  config.set_discovery_responder_port(udp_port);
  listen_at("::", tcp_port);
  reload();
  EXPECT_EQ(log.count(listening + "[::]:" + std::to_string(udp_port)), 1);
  const auto response = ask();
  EXPECT_FALSE(response.has_address());
  EXPECT_EQ(response.port(), tcp_port);
}

TEST_F(discovery_service_test, the_endpoint_filter_follows_every_reload) {
  const auto filter = service.endpoint_filter();
  const unsigned short tcp_port = free_tcp_port(io);
  const tcp::endpoint own(make_address("127.0.0.1"), tcp_port);
  EXPECT_TRUE(filter(own)) << "nothing is own before the first reload";

  config.set_discovery_responder_port(free_udp_port(io));
  listen_at("127.0.0.1", tcp_port);
  reload();
  EXPECT_FALSE(filter(own));
  EXPECT_FALSE(filter(tcp::endpoint(make_address("::ffff:127.0.0.1"), tcp_port)));
  EXPECT_TRUE(filter(tcp::endpoint(make_address("127.0.0.1"), tcp_port + 1)));
  EXPECT_TRUE(filter(tcp::endpoint(make_address("127.0.0.2"), tcp_port)));

  // Every address: every own address with the port.
  const unsigned short any_port = free_tcp_port(io);
  listen_at("::", any_port);
  reload();
  EXPECT_TRUE(filter(own)) << "the old port is no longer ours";
  EXPECT_FALSE(filter(tcp::endpoint(make_address("127.0.0.1"), any_port)));
  for (const auto& address : vx::discovery::get_own_addresses())
    EXPECT_FALSE(filter(tcp::endpoint(address, any_port))) << address;
  EXPECT_TRUE(filter(tcp::endpoint(make_address("127.0.0.2"), any_port))) << "an address, not a network";
  // Taken once per second of the wall clock; these calls may straddle one.
  EXPECT_GE(log.starting_with("Own addresses: { ").size(), 1u);

  config.clear_listen_address();
  reload();
  EXPECT_TRUE(filter(tcp::endpoint(make_address("127.0.0.1"), any_port)));
}

TEST_F(discovery_service_test, a_responder_that_cannot_bind_leaves_the_old_one_in_service) {
  const unsigned short udp_port = free_udp_port(io);
  const unsigned short tcp_port = free_tcp_port(io);
  config.set_discovery_responder_port(udp_port);
  listen_at("127.0.0.1", tcp_port);
  reload();
  const auto* responder = service.responder();
  ASSERT_NE(responder, nullptr);

  // The new port is held by a socket that does not share it.
  udp::socket taken(io, udp::endpoint(udp::v4(), 0));
  config.set_discovery_responder_port(taken.local_endpoint().port());
  const unsigned short second_tcp_port = free_tcp_port(io);
  listen_at("127.0.0.1", second_tcp_port);
  log.clear();
  EXPECT_THROW(reload(), boost::system::system_error);
  EXPECT_EQ(service.responder(), responder);
  EXPECT_TRUE(log.starting_with(listening).empty());
  // The new filter is in place already.
  const auto filter = service.endpoint_filter();
  EXPECT_FALSE(filter(tcp::endpoint(make_address("127.0.0.1"), second_tcp_port)));
  EXPECT_TRUE(filter(tcp::endpoint(make_address("127.0.0.1"), tcp_port)));

  // Once the port is free the next reload tries again.
  taken.close();
  reload();
  EXPECT_NE(service.responder(), nullptr);
  EXPECT_EQ(log.starting_with(listening).size(), 1u);
  EXPECT_EQ(ask().port(), second_tcp_port);
}

}  // namespace
}  // namespace vx::service
