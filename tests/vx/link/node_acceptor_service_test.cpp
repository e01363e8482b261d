/*
 * Drives a node acceptor service through config reloads and checks what each does to its listener,
 * its log and its new handshakes. The fixture owns one config that the tests edit in place; an
 * edit has no effect until reload() makes the key store and then the service read it. Outcomes are
 * read from three sides: the listener pointer, counts of exact log lines, and a real peer that
 * dials the endpoint. Service and peers share one event loop, which advances only inside
 * run_until, so nothing is accepted between those calls.
 */
#include "vx/link/node_acceptor_service.hpp"

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "cf/error.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link
#include "vx/link/pki.hpp"
#include "support/unused_port.hpp"

namespace vx::service {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using vx::link::node_id_t;
using vx::link::test::connect_outcome_t;
using vx::link::test::log_capture_t;
using vx::link::test::node_t;
using vx::link::test::pki_file;
using vx::link::test::run_until;

constexpr node_id_t peer_id{0xAAAA0001};

// Compared as whole lines by log.count, so a reworded message in the service fails these tests.
const std::string no_endpoint = "Node acceptor: no listen endpoint configured, will not accept clients";
const std::string unchanged = "Node acceptor: listen endpoint unchanged";
const std::string changed = "Node acceptor: listen endpoint changed";

unsigned short free_port(boost::asio::io_context&) { return vx::test::unused_port(); }

class node_acceptor_service_test : public ::testing::Test {
protected:
  // Only an RSA key is set at the start. The last test depends on this: its first peer must fail
  // for want of the GOST key and certificate.
  node_acceptor_service_test() { config.set_rsa_key_path(pki_file("rsa.key")); }

  // The mutable_ calls create a missing message, so the first call also makes the listen address
  // present. The port is 32 bits wide so that a test can pass numbers beyond 65535.
  void listen_at(const std::string& address, std::uint32_t port) {
    auto* socket = config.mutable_listen_address()->mutable_socket();
    socket->set_address(address);
    socket->set_port(port);
  }

  // Keys go first, so the service reloads against those just read. If service.reload() throws, the
  // exception reaches the test with the keys already reloaded.
  void reload() {
    pki.reload();
    service.reload();
  }

  // Whether a peer node links to the service's node at the endpoint.
  bool links(const tcp::endpoint& endpoint) {
    // A new peer per call, with its own store, so a link from an earlier call cannot pass for a
    // new connection. It is destroyed on return, and its end of the link goes with it.
    node_t peer(io, peer_id);
    connect_outcome_t outcome;
    peer.connector.connect(endpoint, outcome.recorder());
    if (!run_until(io, [&] { return outcome.done(); })) return false;
    return !outcome.error;
  }

  static std::string text(const tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
  }

  // Declaration order matters: the service is built from the four members above it, so it must
  // come after them and is destroyed before them. The log comes first to capture lines from the
  // construction of the rest.
  log_capture_t log;
  boost::asio::io_context io;
  zt::VexaDConfig config;
  pki_t pki{config};
  link_store_t link_store{io};
  node_acceptor_t service{io, config, pki, link_store};
};

TEST_F(node_acceptor_service_test, listens_only_when_an_address_is_configured) {
  EXPECT_EQ(service.listener(), nullptr) << "the constructor opens nothing";
  reload();
  reload();
  EXPECT_EQ(log.count(no_endpoint), 2);
  EXPECT_EQ(service.listener(), nullptr);

  config.mutable_listen_address();  // present, without a socket: still none
  reload();
  EXPECT_EQ(log.count(no_endpoint), 3);
  EXPECT_EQ(service.listener(), nullptr);
}

TEST_F(node_acceptor_service_test, reload_table_unchanged_changed_removed) {
  const unsigned short first_port = free_port(io);
  const tcp::endpoint first(boost::asio::ip::address_v4::loopback(), first_port);
  listen_at("127.0.0.1", first_port);
  reload();
  ASSERT_NE(service.listener(), nullptr);
  EXPECT_EQ(service.listener()->local_endpoint(), first);
  EXPECT_EQ(log.starting_with("Node acceptor: listening at ").back().level, vx::util::log_notice);
  EXPECT_EQ(log.count("Node acceptor: listening at " + text(first)), 1);
  EXPECT_TRUE(links(first));
  // The peer can finish before the accepting side has stored the link, so the loop runs on until
  // the store shows it.
  ASSERT_TRUE(run_until(io, [&] { return link_store.store().size() == 1; }));
  EXPECT_EQ(link_store.store().begin()->first, peer_id);

  // Unchanged: the same listener goes on.
  const auto* listener = service.listener();
  reload();
  // The same pointer and a "listening at" count still at 1 together show that the socket was not
  // opened again.
  EXPECT_EQ(log.count(unchanged), 1);
  EXPECT_EQ(service.listener(), listener);
  EXPECT_EQ(log.count("Node acceptor: listening at " + text(first)), 1);

  // Changed port: a new listener, the old port closed.
  const unsigned short second_port = free_port(io);
  const tcp::endpoint second(boost::asio::ip::address_v4::loopback(), second_port);
  listen_at("127.0.0.1", second_port);
  reload();
  EXPECT_EQ(log.count(changed), 1);
  EXPECT_EQ(log.count("Node acceptor: listening at " + text(second)), 1);
  EXPECT_FALSE(links(first));
  EXPECT_TRUE(links(second));

  // Removed: no listener; the stored links stay.
  const std::size_t stored = link_store.store().size();
  config.clear_listen_address();
  reload();
  // Two changes so far: the move to the second port and this removal. The first reload, from no
  // endpoint to one, is not counted as a change.
  EXPECT_EQ(log.count(changed), 2);
  EXPECT_EQ(log.count(no_endpoint), 1);
  EXPECT_EQ(service.listener(), nullptr);
  EXPECT_FALSE(links(second));
  EXPECT_EQ(link_store.store().size(), stored);
}

TEST_F(node_acceptor_service_test, an_address_that_is_no_tcp_endpoint_changes_nothing) {
  const unsigned short port = free_port(io);
  listen_at("127.0.0.1", port);
  reload();
  const auto* listener = service.listener();
  ASSERT_NE(listener, nullptr);

  struct case_t {
    const char* address;
    std::uint32_t port;
  };
  // The range must be checked before the port is narrowed to 16 bits: 65536 would become 0, which
  // lets the system pick a port, and 0xFFFFFFFF would become 65535, a valid one.
  const case_t casts[] = {{"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", 0xFFFFFFFF}, {"", 7000}};
  for (const auto& c : casts) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.port));
    listen_at(c.address, c.port);
    try {
      reload();
      ADD_FAILURE() << "accepted";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), zt::make_error_code(zt::EC_INVALID_ARGUMENT));
      EXPECT_EQ(std::string(e.what()), "tcp endpoint cast: Invalid argument");
    }
    EXPECT_EQ(service.listener(), listener);
  }

  // The port is good here, so the address text alone causes the failure. Only the exception type
  // is checked, not its code or message.
  listen_at("not an address", port);
  EXPECT_THROW(reload(), boost::system::system_error);
  EXPECT_EQ(service.listener(), listener);
  EXPECT_TRUE(links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)));
  EXPECT_EQ(log.count(changed), 0);
}

TEST_F(node_acceptor_service_test, the_ipv6_unspecified_address_accepts_ipv4_peers) {
  const unsigned short port = free_port(io);
  listen_at("::", port);
  reload();
  EXPECT_EQ(log.count("Node acceptor: listening at [::]:" + std::to_string(port)), 1);
  EXPECT_TRUE(links(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)));
  EXPECT_TRUE(links(tcp::endpoint(boost::asio::ip::address_v6::loopback(), port)));
}

TEST_F(node_acceptor_service_test, a_port_in_use_fails_the_reload_and_leaves_no_listener) {
  // Port 0 lets the system choose; the acceptor then holds that port until the test ends.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  listen_at("127.0.0.1", free_port(io));
  // A working listener comes first, so the null one at the end shows that it was dropped. Unlike
  // an address that cannot be converted, a failed bind costs the old listener.
  reload();
  ASSERT_NE(service.listener(), nullptr);
  listen_at("127.0.0.1", taken.local_endpoint().port());
  try {
    reload();
    ADD_FAILURE() << "bound a port in use";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 tests for a prefix, leaving the system's own error text after it open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot bind to " + text(taken.local_endpoint()), 0), 0u) << e.what();
  }
  EXPECT_EQ(service.listener(), nullptr);
}

TEST_F(node_acceptor_service_test, every_reload_hands_new_handshakes_the_keys_just_read) {
  // The peer trusts the GOST CA, so it needs the certificate key.
  const unsigned short port = free_port(io);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  listen_at("127.0.0.1", port);
  reload();
  auto certificate_peer = [&] {
    node_t peer(io, peer_id, vx::link::test::gost_keys);
    connect_outcome_t outcome;
    peer.connector.connect(endpoint, outcome.recorder());
    EXPECT_TRUE(run_until(io, [&] { return outcome.done(); }));
    // Empty when the link succeeded, so one string comparison covers both results.
    return outcome.what();
  };
  EXPECT_EQ(certificate_peer(), "SSH handshake: No common key exchange algorithm");

  config.set_gost_key_path(pki_file("gost-node.key"));
  config.set_gost_certificate_path(pki_file("gost-node-chain.crt"));
  reload();
  // The endpoint did not change and the listener stayed, yet the next handshake succeeds: new keys
  // must take effect without a new listener.
  EXPECT_EQ(log.count(unchanged), 1);
  EXPECT_EQ(certificate_peer(), "");
}

}  // namespace
}  // namespace vx::service
