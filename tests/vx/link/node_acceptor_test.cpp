#include "vx/link/node_acceptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "ssh/gost_engine.hpp"
#include "support/idle_connections.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link
#include "vx/link/stored_links.hpp"     // tests/vx/link

namespace vx::link {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::connect_outcome_t;
using test::log_capture_t;
using test::node_t;
using test::run_until;

constexpr node_id_t acceptor_a_id{0xAAAA0001};
constexpr node_id_t acceptor_b_id{0xBBBB0002};
constexpr node_id_t acceptor_c_id{0xCCCC0003};
constexpr node_id_t acceptor_d_id{0xDDDD0004};

std::string printed_endpoint(const tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

class node_acceptor_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& line : log.starting_with(prefix)) result.push_back(line.text);
    return result;
  }

  log_capture_t log;
  boost::asio::io_context io;

private:
  static zt::ssh::util::gost_engine_t* engine_;
};

zt::ssh::util::gost_engine_t* node_acceptor_test::engine_ = nullptr;

TEST_F(node_acceptor_test, stores_every_accepted_link_under_the_client_id) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  EXPECT_EQ(b.acceptor->local_endpoint().address(), boost::asio::ip::address_v4::loopback());
  EXPECT_NE(b.acceptor->local_endpoint().port(), 0);

  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  ASSERT_FALSE(outcome.error) << outcome.what();

  const auto accepted = lines_starting("Node acceptor: new client accepted: 127.0.0.1:");
  ASSERT_EQ(accepted.size(), 1u);
  const std::string peer = accepted[0].substr(std::string("Node acceptor: new client accepted: ").size());
  EXPECT_EQ(log.count("Node acceptor: handshake complete; client node id is AAAA0001"), 1);
  const auto stored = b.store.begin();
  EXPECT_EQ(stored->first, acceptor_a_id);
  EXPECT_EQ(stored->second->link->name, "AAAA0001 " + peer);
  EXPECT_EQ(log.count("Link store: new link: AAAA0001 " + peer), 1);
  // The finished handshake leaves the list.
  EXPECT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 0; }));
}

// What an accepted connection has queued to send counts for its source from
// its first byte, handshake included, and nothing of it stays once the link
// has gone.
TEST_F(node_acceptor_test, the_output_to_a_peer_counts_for_its_source_until_its_link_goes) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  std::size_t most = 0;
  ASSERT_TRUE(run_until(io, [&] {
    most = std::max(most, b.store.peer_output().all());
    return outcome.done() && b.store.size() == 1;
  }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_GT(most, 0u) << "its version, key exchange and authentication answers";
  b.store.close(b.store.begin());
  ASSERT_TRUE(run_until(io, [&] { return b.store.peer_output().all() == 0; }));
}

TEST_F(node_acceptor_test, an_ipv6_unspecified_listener_accepts_ipv4_peers) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v6::any());
  EXPECT_TRUE(b.acceptor->local_endpoint().address().is_v6());
  connect_outcome_t outcome;
  a.connector.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), b.acceptor->local_endpoint().port()),
                      outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_EQ(b.store.begin()->second->link->name.rfind("AAAA0001 [::ffff:127.0.0.1]:", 0), 0u)
      << b.store.begin()->second->link->name;
}

TEST_F(node_acceptor_test, links_from_one_node_are_stored_side_by_side) {
  // Two connectors of one node id (two stores): b keeps both links.
  node_t a1(io, acceptor_a_id), a2(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  connect_outcome_t first, second;
  a1.connector.connect(b.endpoint(), first.recorder());
  a2.connector.connect(b.endpoint(), second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done() && b.store.size() == 2; }));
  EXPECT_EQ(b.store.begin()->first, acceptor_a_id);
  EXPECT_EQ(std::next(b.store.begin())->first, acceptor_a_id);
  EXPECT_EQ(log.count("Node acceptor: handshake complete; client node id is AAAA0001"), 2);
}

TEST_F(node_acceptor_test, a_failed_peer_is_logged_and_the_next_one_accepted) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  tcp::socket garbage = test::connect_to(io, b.endpoint());
  boost::asio::write(garbage, boost::asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  garbage.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(test::reads_to_end(io, garbage));
  ASSERT_TRUE(run_until(io, [&] { return !lines_starting("Node acceptor: Cannot accept client: ").empty(); }));
  EXPECT_EQ(log.starting_with("Node acceptor: Cannot accept client: ")[0].level, util::log_info);

  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
  EXPECT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 0; }));
}

// Closes a connection with a reset, as a peer that gives up does.
void reset_connection(tcp::socket& socket) {
  socket.set_option(boost::asio::socket_base::linger(true, 0));
  socket.close();
}

TEST_F(node_acceptor_test, a_flood_of_connections_reset_before_authentication_logs_a_line_now_and_then) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  const auto& gate = *b.acceptor;
  constexpr int rounds = 10;
  constexpr std::size_t per_round = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<tcp::socket> flood;
    for (std::size_t i = 0; i < per_round; ++i) flood.push_back(test::connect_to(io, b.endpoint()));
    // Every one has its handshake under way before it resets.
    ASSERT_TRUE(run_until(io, [&] { return gate.pending() == per_round; })) << gate.pending();
    for (auto& socket : flood) reset_connection(socket);
    ASSERT_TRUE(run_until(io, [&] { return gate.pending() == 0; })) << gate.pending();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(b.acceptor->accepted_connections(), rounds * per_round);

  const auto failed = lines_starting("Node acceptor: Cannot accept client: ");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("SSH handshake: "), std::string::npos) << failed[0];
  // A line per interval at most, however long the flood took.
  const auto intervals = static_cast<std::size_t>(elapsed / util::log_throttle_t::default_interval);
  EXPECT_LE(failed.size(), intervals + 1) << failed.size() << " lines for " << rounds * per_round << " resets";
  if (failed.size() > 1) {
    EXPECT_NE(failed[1].find(" more like it not logged)"), std::string::npos) << failed[1];
  }

  // A peer still links.
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
}

TEST_F(node_acceptor_test, links_past_the_bounds_are_refused_by_key_and_stored_ones_go_on) {
  // 2 per key, 3 in all, each source admitted to all of them.
  const accepted_link_limits_t link_limits{.per_key = 2, .sources = source_link_share(3, 3, 0)};
  node_t b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, {}, link_limits);
  const auto key_x = make_link_key();
  const auto key_y = make_link_key();
  const auto key_z = make_link_key();
  // Each peer end needs a store of its own: one connector keeps one link per endpoint.
  std::vector<std::unique_ptr<node_t>> peers;
  std::vector<std::unique_ptr<connect_outcome_t>> outcomes;
  auto link_from = [&](node_id_t id, const std::shared_ptr<vx::pki::x509::private_key_t>& key) {
    peers.push_back(std::make_unique<node_t>(io, id));
    peers.back()->set_link_key(key);
    outcomes.push_back(std::make_unique<connect_outcome_t>());
    peers.back()->connector.connect(b.endpoint(), outcomes.back()->recorder());
    return peers.size() - 1;
  };
  auto settled = [&](std::size_t connections) {
    return run_until(io, [&] {
      return b.acceptor->accepted_connections() == connections && b.acceptor->handshake_count() == 0;
    });
  };
  const std::string fingerprint_x = key_fingerprint(*key_x);

  // Key X, stating node A.
  const std::size_t a1 = link_from(acceptor_a_id, key_x);
  const std::size_t a2 = link_from(acceptor_a_id, key_x);
  ASSERT_TRUE(settled(2));
  ASSERT_EQ(b.store.accepted_count_of_key(fingerprint_x), 2u);
  // Five more of that key, whatever id they state: each finishes its
  // handshake, and is closed.
  std::vector<std::size_t> refused;
  for (std::uint32_t i = 0; i < 5; ++i) refused.push_back(link_from(node_id_t(0xAAAA0010 + i), key_x));
  ASSERT_TRUE(settled(7));
  EXPECT_EQ(b.store.size(), 2u);
  for (const std::size_t peer : refused) {
    SCOPED_TRACE(peer);
    EXPECT_TRUE(run_until(io, [&] { return outcomes[peer]->done() && peers[peer]->store.size() == 0; }));
  }
  const auto key_full = lines_starting("Node acceptor: Cannot accept client 127.0.0.1:");
  ASSERT_EQ(key_full.size(), 1u) << "one line within the interval";
  EXPECT_NE(key_full[0].find(" (node AAAA0010, key " + fingerprint_x +
                             "): its key holds as many links as it may (2 of its key, 2 from its source "
                             "127.0.0.1, 2 in all)"),
            std::string::npos)
      << key_full[0];
  for (const auto& line : log.starting_with("Node acceptor: Cannot accept client 127.0.0.1:"))
    EXPECT_EQ(line.level, util::log_warning);

  // Another key stating node A takes the last place: a statement of key X
  // keeps no other key out. The one after it finds no place.
  const std::size_t c = link_from(acceptor_a_id, key_y);
  ASSERT_TRUE(settled(8));
  EXPECT_EQ(b.store.accepted_count(), 3u);
  EXPECT_EQ(b.store.accepted_count(acceptor_a_id), 3u);
  const std::size_t d = link_from(acceptor_d_id, key_z);
  ASSERT_TRUE(settled(9));
  EXPECT_TRUE(run_until(io, [&] { return outcomes[d]->done() && peers[d]->store.size() == 0; }));
  EXPECT_EQ(b.store.accepted_count(acceptor_d_id), 0u);
  const auto full = lines_starting("Node acceptor: Cannot accept client ");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[1].find(" (node DDDD0004, key " + key_fingerprint(*key_z) +
                         "): peers hold as many links as they may (0 of its key, 3 from its source 127.0.0.1, "
                         "3 in all)"),
            std::string::npos)
      << full[1];

  // The stored links were not touched: each still opens channels.
  std::vector<std::unique_ptr<test::stream_acceptor_t>> acceptors;
  for (auto position = b.store.begin(); position != b.store.end(); ++position) {
    EXPECT_TRUE(position->second->link->is_open());
    acceptors.push_back(std::make_unique<test::stream_acceptor_t>(io, b.store, position, "test@x"));
  }
  int opened = 0;
  for (const std::size_t peer : {a1, a2, c}) {
    ASSERT_FALSE(outcomes[peer]->error) << outcomes[peer]->what();
    test::request_stream(io, peers[peer]->store, outcomes[peer]->position, "test@x",
                         [&](std::exception_ptr error, std::unique_ptr<channel_message_stream_t> stream) {
                           EXPECT_FALSE(error) << util::exception_text(error);
                           if (stream) ++opened;
                         });
  }
  EXPECT_TRUE(run_until(io, [&] { return opened == 3; })) << opened;
  EXPECT_EQ(b.store.size(), 3u);
}

TEST_F(node_acceptor_test, links_of_peers_that_prove_no_key_count_by_their_address) {
  // Nodes that link on their stated id alone, as nodes did before they
  // proved keys: their links count by the address they connect from. One
  // peer stating node A's id on many key-less links fills its own address's
  // bound only; node A, from another address, still links without a key, and
  // any peer that proves a key still links from the full address.
  const accepted_link_limits_t link_limits{.per_key = 2, .per_address = 2};
  node_t b(io, acceptor_b_id);
  // IPv4 peers of an IPv6 listener count as their IPv4 addresses.
  b.listen(boost::asio::ip::address_v6::any(), 0, {}, link_limits);
  const unsigned short port = b.acceptor->local_endpoint().port();
  std::vector<std::unique_ptr<node_t>> peers;
  std::vector<std::unique_ptr<connect_outcome_t>> outcomes;
  auto link_from = [&](const char* address, node_id_t id, std::shared_ptr<vx::pki::x509::private_key_t> key) {
    peers.push_back(std::make_unique<node_t>(io, id));
    peers.back()->set_link_key(std::move(key));
    outcomes.push_back(std::make_unique<connect_outcome_t>());
    peers.back()->connector.connect(tcp::endpoint(boost::asio::ip::make_address(address), port),
                                    outcomes.back()->recorder());
    return peers.size() - 1;
  };
  auto settled = [&](std::size_t connections) {
    return run_until(io, [&] {
      return b.acceptor->accepted_connections() == connections && b.acceptor->handshake_count() == 0;
    });
  };

  for (int i = 0; i < 2; ++i) link_from("127.0.0.1", acceptor_a_id, nullptr);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(b.store.accepted_count_of_key("address 127.0.0.1"), 2u);
  std::vector<std::size_t> refused;
  for (int i = 0; i < 3; ++i) refused.push_back(link_from("127.0.0.1", acceptor_a_id, nullptr));
  ASSERT_TRUE(settled(5));
  EXPECT_EQ(b.store.accepted_count(), 2u);
  for (const std::size_t peer : refused) {
    SCOPED_TRACE(peer);
    EXPECT_TRUE(run_until(io, [&] { return outcomes[peer]->done() && peers[peer]->store.size() == 0; }));
  }
  const auto address_full = lines_starting("Node acceptor: Cannot accept client [::ffff:127.0.0.1]:");
  ASSERT_EQ(address_full.size(), 1u) << "one line within the interval";
  EXPECT_NE(address_full[0].find(" (node AAAA0001, no key, address 127.0.0.1): it proved no key, and its address "
                                 "holds as many such links as it may (2 of its address, 2 from its source "
                                 "127.0.0.1, 2 in all)"),
            std::string::npos)
      << address_full[0];

  // Node A from its own address, without a key (a handshake of its own: the
  // connector picks no source address); a node with a key from the full
  // address.
  tcp::socket own_address(io);
  own_address.open(tcp::v4());
  own_address.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
  own_address.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  test::handshake_outcome_t honest;
  client_handshake_t honest_handshake(io, test::fixed(test::client_credentials(acceptor_a_id, "", "")),
                                      std::move(own_address), honest.recorder());
  const std::size_t keyed = link_from("127.0.0.1", acceptor_c_id, make_link_key());
  ASSERT_TRUE(settled(7));
  ASSERT_TRUE(run_until(io, [&] { return honest.done() && outcomes[keyed]->done(); }));
  EXPECT_FALSE(honest.error) << honest.what();
  EXPECT_FALSE(outcomes[keyed]->error) << outcomes[keyed]->what();
  EXPECT_EQ(b.store.accepted_count(), 4u);
  EXPECT_EQ(b.store.accepted_count(acceptor_a_id), 3u);
  EXPECT_EQ(b.store.accepted_count_of_key("address 127.0.0.2"), 1u);
  EXPECT_EQ(b.store.accepted_count_of_key("address 127.0.0.1"), 2u);
  EXPECT_EQ(lines_starting("Node acceptor: Cannot accept client ").size(), 1u);
}

// Peers of node a's id that link to b one after the other, each from the
// loopback source the test names.
class sourced_peers_t {
public:
  sourced_peers_t(boost::asio::io_context& io, node_t& b) : io_(io), b_(b) {}

  // Links from `source` and waits until b has weighed the link; its name on b.
  std::string link_from(const char* source) {
    // A handshake of its own from the source: the connector picks no source address.
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
    socket.connect(b_.endpoint());
    auto peer = std::make_unique<peer_t>();
    peer->name = "AAAA0001 " + printed_endpoint(socket.local_endpoint());
    peer->handshake = std::make_unique<client_handshake_t>(
        io_, test::fixed(test::client_credentials(acceptor_a_id, "")), std::move(socket), peer->outcome.recorder());
    peers_.push_back(std::move(peer));
    const std::size_t connections = peers_.size();
    EXPECT_TRUE(run_until(io_, [&] {
      return peers_.back()->outcome.done() && b_.acceptor->accepted_connections() == connections &&
             b_.acceptor->handshake_count() == 0;
    }));
    return peers_.back()->name;
  }

  bool stored(const std::string& name) {
    for (auto position = b_.store.begin(); position != b_.store.end(); ++position)
      if (position->second->link->name == name) return true;
    return false;
  }

private:
  struct peer_t {
    test::handshake_outcome_t outcome;
    std::unique_ptr<client_handshake_t> handshake;
    std::string name;
  };

  boost::asio::io_context& io_;
  node_t& b_;
  std::vector<std::unique_ptr<peer_t>> peers_;
};

TEST_F(node_acceptor_test, links_share_the_node_by_source_and_the_source_that_holds_most_gives_way) {
  // 6 in all, 1 guaranteed to each source, 2 kept for sources below that; one
  // key for every peer, which may hold them all: only sources count here.
  const accepted_link_limits_t link_limits{.per_key = 100, .sources = source_link_share(6, 1, 2)};
  node_t b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, {}, link_limits);
  sourced_peers_t peers(io, b);
  auto link_from = [&](const char* source) { return peers.link_from(source); };
  auto stored = [&](const std::string& name) { return peers.stored(name); };
  auto of_source = [&](const char* source) { return b.store.accepted_count_of_source(share::party_t::source(boost::asio::ip::make_address(source))); };

  // One source alone takes half the room above the reserve.
  const std::string first = link_from("127.0.0.1");
  link_from("127.0.0.1");
  const std::string newest = link_from("127.0.0.1");
  const std::string refused = link_from("127.0.0.1");
  EXPECT_EQ(of_source("127.0.0.1"), 3u);
  EXPECT_FALSE(stored(refused));
  const auto over_share = lines_starting("Node acceptor: Cannot accept client 127.0.0.1:");
  ASSERT_EQ(over_share.size(), 1u);
  EXPECT_NE(over_share[0].find("its source holds its share of the links left (3 of its key, 3 from its source "
                               "127.0.0.1, 3 in all)"),
            std::string::npos)
      << over_share[0];
  // Others take their guaranteed link, and the reserve: a second link of
  // theirs finds no room.
  link_from("127.0.0.2");
  EXPECT_FALSE(stored(link_from("127.0.0.2")));
  link_from("127.0.0.3");
  link_from("127.0.0.4");
  EXPECT_EQ(b.store.accepted_count(), 6u);

  // The node is full: a new source takes the place of the newest link of the
  // source that holds most, as long as one holds more than its guaranteed link.
  const std::string displacing = link_from("127.0.0.5");
  EXPECT_TRUE(stored(displacing));
  EXPECT_FALSE(stored(newest));
  const auto closing = lines_starting("Node acceptor: Closing link ");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].rfind("Node acceptor: Closing link " + newest + " (source 127.0.0.1, 3 links, the most) for "
                             "client 127.0.0.5:", 0),
            0u)
      << closing[0];
  EXPECT_NE(closing[0].find(" (node AAAA0001, 0 from its source, 6 in all, 5 sources, a share of 1)"),
            std::string::npos)
      << closing[0];
  link_from("127.0.0.6");
  EXPECT_EQ(of_source("127.0.0.1"), 1u);
  EXPECT_TRUE(stored(first));
  // Every source at its guaranteed link: the next finds the node full, and
  // the source that gave way cannot take its links back.
  EXPECT_FALSE(stored(link_from("127.0.0.7")));
  EXPECT_FALSE(stored(link_from("127.0.0.1")));
  EXPECT_EQ(b.store.accepted_count(), 6u);
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(of_source(source), 1u);
  }
  EXPECT_NE(lines_starting("Node acceptor: Cannot accept client 127.0.0.7:").at(0).find(
                "peers hold as many links as they may"),
            std::string::npos);
}

TEST_F(node_acceptor_test, more_sources_than_the_node_holds_guaranteed_links_for_share_it_evenly) {
  // 6 in all, 2 guaranteed to each source: three sources hold them, four or
  // more are sure of one each.
  const accepted_link_limits_t link_limits{.per_key = 100, .sources = source_link_share(6, 2, 0)};
  node_t b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, {}, link_limits);
  sourced_peers_t peers(io, b);
  auto of_source = [&](const char* source) { return b.store.accepted_count_of_source(share::party_t::source(boost::asio::ip::make_address(source))); };

  // Three sources take their guaranteed links, and fill the node.
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) peers.link_from(source);
  const std::string oldest_of_first = peers.link_from("127.0.0.1");
  const std::string newest_of_first = peers.link_from("127.0.0.1");
  EXPECT_EQ(b.store.accepted_count(), 6u);

  // A fourth comes: it is sure of one link, and takes it from the source
  // that holds most (of those holding 2, the last to grow to it), which
  // keeps one.
  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.4")));
  EXPECT_FALSE(peers.stored(peers.link_from("127.0.0.4")));
  EXPECT_EQ(of_source("127.0.0.4"), 1u);
  EXPECT_TRUE(peers.stored(oldest_of_first));
  EXPECT_FALSE(peers.stored(newest_of_first));
  const auto closing = lines_starting("Node acceptor: Closing link ");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_NE(closing[0].find(" (source 127.0.0.1, 2 links, the most) for client 127.0.0.4:"), std::string::npos)
      << closing[0];
  EXPECT_NE(closing[0].find(" (node AAAA0001, 0 from its source, 6 in all, 4 sources, a share of 1)"),
            std::string::npos)
      << closing[0];
  // The one that gave way holds its share: asking again closes nothing.
  EXPECT_FALSE(peers.stored(peers.link_from("127.0.0.1")));
  EXPECT_EQ(of_source("127.0.0.1"), 1u);
  EXPECT_EQ(of_source("127.0.0.4"), 1u);

  // Two more sources, one link each from those that hold 2.
  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.5")));
  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.6")));
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(of_source(source), 1u);
  }
  // A source for every link: the next gets nothing until one lets go.
  EXPECT_FALSE(peers.stored(peers.link_from("127.0.0.7")));
  EXPECT_EQ(b.store.accepted_count(), 6u);
}

// A link that gave way stays stored while its users still hold it (its
// channels end over later turns), but its source holds one fewer at once:
// the next link of the new source is taken from another source above the
// share, never again from the one that just came down to it.
TEST_F(node_acceptor_test, a_source_that_gave_way_a_link_still_in_use_is_not_asked_again_below_its_share) {
  // 6 in all, 3 guaranteed to each source, none kept: two sources fill the
  // node, and a third is sure of 2.
  const accepted_link_limits_t link_limits{.per_key = 100, .sources = source_link_share(6, 3, 0)};
  node_t b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, {}, link_limits);
  sourced_peers_t peers(io, b);
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"})
    EXPECT_TRUE(peers.stored(peers.link_from(source))) << source;
  // Every link is in use, as a channel holds it.
  std::vector<link_ref_t> in_use;
  for (auto position = b.store.begin(); position != b.store.end(); ++position) in_use.emplace_back(b.store, position);

  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.3")));
  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.3")));
  auto open_from = [&](const char* source) {
    std::size_t open = 0;
    for (auto position = b.store.begin(); position != b.store.end(); ++position) {
      const link_t& link = *position->second->link;
      if (link.is_open() && link.party == share::party_t::source(boost::asio::ip::make_address(source))) ++open;
    }
    return open;
  };
  EXPECT_EQ(b.store.size(), 8u) << "the links that gave way are still in use";
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(open_from(source), 2u);
    EXPECT_EQ(b.store.accepted_count_of_source(share::party_t::source(boost::asio::ip::make_address(source))), 2u);
  }
  EXPECT_EQ(b.store.accepted_count(), 6u);
  in_use.clear();
  EXPECT_EQ(b.store.size(), 6u);
}

TEST_F(node_acceptor_test, a_source_that_lets_a_link_go_and_links_again_closes_no_link_of_another) {
  // 5 in all, 2 guaranteed to each source, 1 kept: four sources or more are
  // sure of one link each.
  const accepted_link_limits_t link_limits{.per_key = 100, .sources = source_link_share(5, 2, 1)};
  node_t b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, {}, link_limits);
  sourced_peers_t peers(io, b);
  auto of_source = [&](const char* source) { return b.store.accepted_count_of_source(share::party_t::source(boost::asio::ip::make_address(source))); };

  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.3"})
    EXPECT_TRUE(peers.stored(peers.link_from(source))) << source;
  // A fourth source takes its link from the first, the last to grow to the
  // most, which keeps one.
  const std::string fourth = peers.link_from("127.0.0.4");
  EXPECT_TRUE(peers.stored(fourth));
  EXPECT_EQ(of_source("127.0.0.1"), 1u);
  ASSERT_EQ(lines_starting("Node acceptor: Closing link ").size(), 1u);

  // The fourth lets its link go; the first, at its share, does not take the
  // place only to lose it again when the fourth links anew.
  for (auto position = b.store.begin(); position != b.store.end(); ++position) {
    if (position->second->link->name != fourth) continue;
    b.store.close(position);
    break;
  }
  ASSERT_TRUE(run_until(io, [&] { return b.store.accepted_count() == 4; }));
  EXPECT_FALSE(peers.stored(peers.link_from("127.0.0.1")));
  EXPECT_EQ(of_source("127.0.0.1"), 1u);
  EXPECT_TRUE(peers.stored(peers.link_from("127.0.0.4")));
  EXPECT_EQ(of_source("127.0.0.1"), 1u);
  EXPECT_EQ(of_source("127.0.0.4"), 1u);
  EXPECT_EQ(lines_starting("Node acceptor: Closing link ").size(), 1u);
  EXPECT_EQ(b.store.accepted_count(), 5u);
}

TEST_F(node_acceptor_test, silent_peers_are_released_at_the_handshake_deadline) {
  // Long beside the turns the twenty accepts take, however busy the
  // machine: all are under way before the first deadline.
  node_t b(io, acceptor_b_id, test::rsa_keys, 1s);
  b.listen();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(test::connect_to(io, b.endpoint()));
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 20; }));
  for (auto& socket : idle) EXPECT_TRUE(test::reads_to_end(io, socket));
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 0; }));
  // One reason, one line within the interval.
  const auto failed = lines_starting("Node acceptor: Cannot accept client: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("SSH handshake: Timed out after "), std::string::npos) << failed[0];
  EXPECT_EQ(b.store.size(), 0u);
}

TEST_F(node_acceptor_test, destroying_the_listener_drops_running_handshakes_and_keeps_stored_links) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  tcp::socket silent = test::connect_to(io, b.endpoint());
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 1; }));

  const tcp::endpoint endpoint = b.endpoint();
  b.acceptor.reset();
  EXPECT_TRUE(test::reads_to_end(io, silent));
  EXPECT_TRUE(lines_starting("Node acceptor: Cannot accept client: ").empty());
  EXPECT_EQ(b.store.size(), 1u);
  EXPECT_TRUE(b.store.begin()->second->link->is_open());
  boost::system::error_code error;
  tcp::socket refused(io);
  refused.connect(endpoint, error);
  EXPECT_EQ(error, boost::asio::error::connection_refused);
}

TEST_F(node_acceptor_test, a_listener_that_cannot_bind_throws_and_leaves_nothing_open) {
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  node_t b(io, acceptor_b_id);
  try {
    b.listen(boost::asio::ip::address_v4::loopback(), taken.local_endpoint().port());
    FAIL() << "bound a port in use";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    EXPECT_EQ(std::string(e.what()).rfind("Cannot bind to " + printed_endpoint(taken.local_endpoint()) + ": ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(b.acceptor);
}

// Lowers the soft descriptor limit of this process while it lives.
class descriptor_limit_t {
public:
  explicit descriptor_limit_t(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  }
  ~descriptor_limit_t() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_;
};

TEST_F(node_acceptor_test, running_out_of_descriptors_is_logged_and_accepting_resumes) {
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen();
  // Connect until this process has no descriptor left: the connections the
  // kernel completed wait in the backlog, and the listener cannot take them.
  std::vector<tcp::socket> clients;
  {
    tcp::socket probe(io);
    probe.open(tcp::v4());
    descriptor_limit_t limit(probe.native_handle() + 16);
    probe.close();
    for (;;) {
      tcp::socket client(io);
      boost::system::error_code error;
      client.open(tcp::v4(), error);
      if (error) {
        ASSERT_EQ(error, boost::system::error_code(EMFILE, boost::system::system_category()));
        break;
      }
      client.connect(b.endpoint(), error);
      ASSERT_FALSE(error) << error.message();
      clients.push_back(std::move(client));
    }
    const std::string retry = "Node acceptor: Cannot accept TCP connection: " +
                              boost::system::error_code(EMFILE, boost::system::system_category()).message() +
                              ", retrying in 100 ms";
    ASSERT_TRUE(run_until(io, [&] { return log.count(retry) >= 1; }));
    // The retries go on without a line each.
    const std::size_t retries = b.acceptor->accept_retries();
    ASSERT_TRUE(run_until(io, [&] { return b.acceptor->accept_retries() >= retries + 3; }));
    EXPECT_EQ(log.count(retry), 1);
    for (const auto& line : log.lines) {
      if (line.text == retry) {
        EXPECT_EQ(line.level, util::log_error);
      }
    }
  }
  // Descriptors again: the waiting connections are taken at a retry, and a real peer links.
  const std::size_t waiting = clients.size();
  ASSERT_TRUE(run_until(io, [&] {
    return lines_starting("Node acceptor: new client accepted: ").size() >= waiting;
  }));
  clients.clear();
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
}

TEST_F(node_acceptor_test, floods_of_unfinished_handshakes_stay_within_the_bounds_while_peers_link) {
  // 4 from one address; early drop from 8 (at 50 %); none beyond 12.
  const startup_limits_t limits{4, 8, 50, 12, peer_descriptor_reserve};
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id), c(io, acceptor_c_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, limits);
  connect_outcome_t linked_before;
  a.connector.connect(b.endpoint(), linked_before.recorder());
  ASSERT_TRUE(run_until(io, [&] { return linked_before.done() && b.store.size() == 1; }));
  const auto& gate = *b.acceptor;

  struct wave_t {
    const char* name;
    std::vector<std::string> sources;
    int per_source;
    std::size_t most_under_way;
  };
  const wave_t waves[] = {
      {"one address", {"127.0.0.2"}, 20, 4},
      {"many addresses", {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
                          "127.0.0.9", "127.0.0.10"},
       5, 12},
  };
  vx::test::idle_connections_t flood;
  std::size_t most_seen = 0;
  for (const auto& wave : waves) {
    SCOPED_TRACE(wave.name);
    for (const auto& source : wave.sources) flood.open(source, b.endpoint().port(), wave.per_source);
    // Every connection is either under way or closed at once.
    ASSERT_TRUE(run_until(io, [&] {
      most_seen = std::max(most_seen, gate.pending());
      return flood.closed_by_peer() + gate.pending() == flood.size();
    })) << flood.closed_by_peer() << " closed, " << gate.pending() << " under way";
    EXPECT_LE(gate.pending(), wave.most_under_way);
    EXPECT_LE(most_seen, wave.most_under_way);
    if (wave.most_under_way < limits.begin) {
      // One address cannot keep the others out: a new peer links meanwhile.
      connect_outcome_t linked_during;
      c.connector.connect(b.endpoint(), linked_during.recorder());
      ASSERT_TRUE(run_until(io, [&] { return linked_during.done() && b.store.size() == 2; }));
      EXPECT_FALSE(linked_during.error) << linked_during.what();
    }
  }
  EXPECT_EQ(b.store.size(), 2u) << "the links stay";
  // One line for each kind of refusal within the interval.
  const auto refused = lines_starting("Node acceptor: Cannot accept client 127.0.0.2:");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(": too many handshakes under way from its source (4 handshakes in all, 4 from its source)"),
            std::string::npos)
      << refused[0];
  EXPECT_LE(lines_starting("Node acceptor: Cannot accept client ").size(), 3u);
}

TEST_F(node_acceptor_test, a_source_below_its_share_of_handshakes_ends_the_newest_of_the_source_that_holds_most) {
  // 2 from one source, 4 in all; the drop would take half from 2 under way.
  const startup_limits_t limits{2, 2, 50, 4, peer_descriptor_reserve};
  node_t a(io, acceptor_a_id), b(io, acceptor_b_id);
  b.listen(boost::asio::ip::address_v4::loopback(), 0, limits);
  const unsigned short port = b.endpoint().port();
  const auto& gate = *b.acceptor;

  // Two sources fill every slot with silent connections: each is sure of
  // two beside the other, so none is dropped.
  vx::test::idle_connections_t older_2("127.0.0.2", port, 1), newer_2("127.0.0.2", port, 1);
  ASSERT_TRUE(run_until(io, [&] { return gate.pending() == 2; }));
  vx::test::idle_connections_t of_3("127.0.0.3", port, 2);
  ASSERT_TRUE(run_until(io, [&] { return gate.pending() == 4; }));
  EXPECT_EQ(b.acceptor->handshakes_given_way(), 0u);

  // A third source is sure of one: it takes the place of the newest
  // connection of the source that holds most, of the two holding as much the
  // one that grew to it last.
  vx::test::idle_connections_t of_4("127.0.0.4", port, 1);
  ASSERT_TRUE(run_until(io, [&] { return of_3.closed_by_peer() == 1; }));
  EXPECT_EQ(b.acceptor->handshakes_given_way(), 1u);
  EXPECT_EQ(older_2.closed_by_peer() + newer_2.closed_by_peer(), 0u);
  EXPECT_EQ(of_4.closed_by_peer(), 0u);
  EXPECT_EQ(gate.pending(), 4u);
  EXPECT_EQ(gate.pending_from(boost::asio::ip::make_address("127.0.0.3")), 1u);
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 4; }));
  const auto closed = lines_starting("Node acceptor: Closing connection of client 127.0.0.3:");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find(" (source 127.0.0.3, 2 handshakes under way, the most) for client 127.0.0.4:"),
            std::string::npos)
      << closed[0];
  EXPECT_NE(closed[0].find(" (0 from its source, 4 in all, 3 sources, a share of 1)"), std::string::npos)
      << closed[0];

  // The source that gave way holds its share: connecting again takes
  // nothing back.
  vx::test::idle_connections_t again_3("127.0.0.3", port, 1);
  ASSERT_TRUE(run_until(io, [&] { return again_3.closed_by_peer() == 1; }));
  EXPECT_EQ(b.acceptor->handshakes_given_way(), 1u);
  EXPECT_EQ(older_2.closed_by_peer() + newer_2.closed_by_peer() + of_4.closed_by_peer(), 0u);
  EXPECT_EQ(lines_starting("Node acceptor: Cannot accept client 127.0.0.3:").size(), 1u);

  // An honest node of a fourth source links, in the place of the newest
  // silent connection of the one that now holds most.
  connect_outcome_t linked;
  a.connector.connect(b.endpoint(), linked.recorder());
  ASSERT_TRUE(run_until(io, [&] { return linked.done() && b.store.size() == 1; }));
  EXPECT_FALSE(linked.error) << linked.what();
  EXPECT_EQ(b.acceptor->handshakes_given_way(), 2u);
  EXPECT_EQ(newer_2.closed_by_peer(), 1u);
  EXPECT_EQ(older_2.closed_by_peer(), 0u);
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->handshake_count() == 3; }));
  EXPECT_EQ(gate.pending(), 3u);
}

TEST_F(node_acceptor_test, out_of_descriptors_a_source_below_its_share_ends_the_newest_handshake_of_the_source_that_holds_most) {
  node_t b(io, acceptor_b_id);
  b.listen();
  const unsigned short port = b.endpoint().port();
  const auto& gate = *b.acceptor;
  vx::test::idle_connections_t of_2("127.0.0.2", port, 10);
  ASSERT_TRUE(run_until(io, [&] { return gate.pending() == 10; }));

  // A limit that leaves this process the descriptor of one more client
  // socket and puts the one its connection is accepted on in the reserve:
  // the silent connections hold all the node has room for.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const rlim_t lowered = static_cast<rlim_t>(lowest_free) + 2;
  ASSERT_LE(gate.startup_gate().descriptor_ceiling(lowered), static_cast<std::size_t>(lowest_free) + 1);
  descriptor_limit_t limit(lowered);
  vx::test::idle_connections_t of_3("127.0.0.3", port, 1);
  ASSERT_TRUE(run_until(io, [&] { return b.acceptor->accepted_connections() == 11; }));
  // It holds the descriptor the closed one freed: the reserve stays whole.
  const int spare = ::dup(0);
  EXPECT_EQ(spare, lowest_free + 1);
  if (spare >= 0) ::close(spare);
  limit.restore();

  // Beside one other source it is sure of half of the 10 under way.
  EXPECT_EQ(of_3.closed_by_peer(), 0u);
  EXPECT_EQ(of_2.closed_by_peer(), 1u);
  EXPECT_EQ(b.acceptor->handshakes_given_way(), 1u);
  EXPECT_EQ(gate.pending(), 10u);
  EXPECT_EQ(gate.pending_from(boost::asio::ip::make_address("127.0.0.3")), 1u);
  const auto closed = lines_starting("Node acceptor: Closing connection of client 127.0.0.2:");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find(" (0 from its source, 10 in all, 2 sources, a share of 5 of the 10 the descriptors left "
                           "allow)"),
            std::string::npos)
      << closed[0];
  EXPECT_TRUE(lines_starting("Node acceptor: Cannot accept client ").empty());
}

// The flood comes from another process, as it would: the descriptors it
// holds are its own.
TEST_F(node_acceptor_test, peers_never_take_the_reserved_descriptors) {
  node_t b(io, acceptor_b_id);
  b.listen();
  const unsigned short port = b.endpoint().port();
  // A limit just above what is open now: a quarter of it is the reserve.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const rlim_t lowered = static_cast<rlim_t>(lowest_free) + 64;
  const std::size_t ceiling = b.acceptor->startup_gate().descriptor_ceiling(lowered);
  const std::size_t room = ceiling - static_cast<std::size_t>(lowest_free);
  descriptor_limit_t limit(lowered);

  int release_child[2];
  int connected_pipe[2];
  ASSERT_EQ(::pipe(release_child), 0);
  ASSERT_EQ(::pipe(connected_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release_child[1]);
    ::close(connected_pipe[0]);
    // The lowered limit holds here too: the child tells how many it made.
    int connected = 0;
    // 3 addresses, 30 connections each: more than this process has room for.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      for (int i = 0; i < 30; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
          ++connected;
      }
    }
    static_cast<void>(::write(connected_pipe[1], &connected, sizeof connected));
    char byte;
    static_cast<void>(::read(release_child[0], &byte, 1));
    ::_exit(0);
  }
  ::close(release_child[0]);
  ::close(connected_pipe[1]);
  // The connects completed in the backlog before the child answers.
  int connected = 0;
  ASSERT_EQ(::read(connected_pipe[0], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
  ::close(connected_pipe[0]);
  ASSERT_GT(static_cast<std::size_t>(connected), room) << "the flood must pass the room";
  // The listener takes what it has room for and closes the rest at once.
  EXPECT_TRUE(run_until(io, [&] { return b.acceptor->accepted_connections() == static_cast<std::size_t>(connected); }))
      << b.acceptor->accepted_connections() << " of " << connected;
  EXPECT_LE(b.acceptor->handshake_count(), room);
  EXPECT_GE(b.acceptor->handshake_count(), room / 2) << "the room below the reserve is the peers'";
  const auto refused = lines_starting("Node acceptor: Cannot accept client 127.0.0.");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(": the descriptors left are reserved ("), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find(" descriptors held by peers, "), std::string::npos) << refused[0];
  // The reserve is there, whole, for the daemon's own use.
  std::vector<int> spare;
  for (std::size_t i = 0; i < lowered - ceiling; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    spare.push_back(fd);
  }
  EXPECT_EQ(spare.size(), lowered - ceiling);
  for (int fd : spare) ::close(fd);

  ::close(release_child[1]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vx::link
