/*
 * Runs complete nodes on one event loop over real loopback sockets and checks what the connector
 * hands to its callers, what lands in the link stores and what is logged. A test builds its nodes,
 * calls connect with a recorder, then turns the loop with run_until until the recorded outcomes or
 * the stores reach the state it waits for. The recorder writes through a pointer to its outcome,
 * so the outcome must stay in place while a callback can still arrive. Acceptor and connector
 * lines go to the fixture's one log, so a count covers both ends of a connection.
 */
#include "vx/link/node_connector.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ssh/gost_engine.hpp"
#include "vx/link/node_test_util.hpp"  // tests/vx/link
#include "support/unused_port.hpp"

namespace vx::link {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::connect_outcome_t;
using test::log_capture_t;
using test::no_common_kex;
using test::node_t;
using test::run_until;

constexpr node_id_t a_id{0xAAAA0001};
constexpr node_id_t b_id{0xBBBB0002};

// A loopback port that nothing listens on now.
unsigned short free_port(boost::asio::io_context&) { return vx::test::unused_port(); }

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

// The engine is shared by the whole suite, while each test gets a fresh log and event loop. The
// log is declared before the loop and so outlives it: handlers destroyed together with the loop
// can still write to the log.
class node_connector_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // Accepted connections of the listener so far.
  static int accepted(const log_capture_t& log) {
    int n = 0;
    // Asking rfind for position 0 makes it a prefix test; the rest of the line differs from client
    // to client and is ignored.
    for (const auto& line : log.lines)
      if (line.text.rfind("Node acceptor: new client accepted: ", 0) == 0) ++n;
    return n;
  }

  log_capture_t log;
  boost::asio::io_context io;

private:
  static zt::ssh::util::gost_engine_t* engine_;
};

zt::ssh::util::gost_engine_t* node_connector_test::engine_ = nullptr;

TEST_F(node_connector_test, connects_names_and_stores_the_link) {
  node_t a(io, a_id), b(io, b_id);
  b.listen();
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  EXPECT_FALSE(outcome.done()) << "never inside connect";
  // The count is of attempts, not of callers: two callers waiting for the same endpoint still make
  // it 1.
  EXPECT_EQ(a.connector.pending_count(), 1u);

  // The two ends finish in separate turns of the loop, so the callback on a does not yet mean that
  // b has stored its link. Both are awaited before either store is checked.
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && b.store.size() == 1; }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(a.connector.pending_count(), 0u);
  ASSERT_EQ(a.store.size(), 1u);
  EXPECT_EQ(outcome.position, a.store.begin());
  EXPECT_EQ(outcome.position->first, b_id);
  // A link the connector opened is named after the peer's id in eight hex digits, a space and the
  // endpoint that was dialed.
  const std::string name = "BBBB0002 " + endpoint_text(b.endpoint());
  EXPECT_EQ(outcome.position->second->link->name, name);
  EXPECT_TRUE(outcome.position->second->link->is_open());

  EXPECT_EQ(log.count("Node connector: connected to server " + endpoint_text(b.endpoint())), 1);
  EXPECT_EQ(log.count("Node connector: handshake complete; server node id is BBBB0002"), 1);
  EXPECT_EQ(log.count("Link store: new link: " + name), 1);
  // On the accepting side the key is the id that a stated about itself.
  EXPECT_EQ(b.store.begin()->first, a_id);
}

TEST_F(node_connector_test, concurrent_connects_share_one_connection_and_hear_in_call_order) {
  node_t a(io, a_id), b(io, b_id);
  b.listen();
  std::vector<int> order;
  connect_outcome_t first, second, third;
  // Wraps a recorder so that the call also leaves its number in order; the outcomes alone could
  // not show which callback ran first.
  auto recording = [&](connect_outcome_t& outcome, int n) {
    return [&order, n, record = outcome.recorder()](std::exception_ptr e, link_store_t::position_t p) mutable {
      order.push_back(n);
      record(std::move(e), p);
    };
  };
  a.connector.connect(b.endpoint(), recording(first, 1));
  a.connector.connect(b.endpoint(), recording(second, 2));
  EXPECT_EQ(a.connector.pending_count(), 1u);

  // A caller that comes while the handshake runs joins it too.
  ASSERT_TRUE(run_until(io, [&] { return log.count("Node connector: connected to server " + endpoint_text(b.endpoint())) == 1; }));
  // The TCP connection is up by now but the handshake is not finished, so this caller meets an
  // attempt in progress and no stored link. It must be put behind the first two.
  a.connector.connect(b.endpoint(), recording(third, 3));

  // Waiting for the third caller is enough: it is served last, so the first two must have been
  // called when it is done, which the order vector then confirms.
  ASSERT_TRUE(run_until(io, [&] { return third.done(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (const auto* outcome : {&first, &second, &third}) {
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->error) << outcome->what();
    EXPECT_EQ(outcome->position, first.position);
  }
  // Three callers, one accepted client: the later two calls opened no connection of their own.
  EXPECT_EQ(accepted(log), 1);
  EXPECT_EQ(log.count("Node connector: handshake complete; server node id is BBBB0002"), 1);
  EXPECT_EQ(a.store.size(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return b.store.size() == 1; }));
}

// Both callers wait on one attempt, and each must get the error exactly once. The attempt has to
// be gone afterwards, or the retry would join something that can no longer finish.
TEST_F(node_connector_test, refused_connection_fails_every_waiter_and_a_later_connect_tries_again) {
  node_t a(io, a_id), b(io, b_id);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), free_port(io));
  connect_outcome_t first, second;
  a.connector.connect(endpoint, first.recorder());
  a.connector.connect(endpoint, second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done(); }));
  for (const auto* outcome : {&first, &second}) {
    EXPECT_EQ(outcome->calls, 1);
    // code() has a value only when the stored exception is a system_error, so this also checks the
    // exception's type before the code is read.
    ASSERT_TRUE(outcome->code());
    EXPECT_EQ(*outcome->code(), boost::asio::error::connection_refused);
    // The text is that of a bare system_error: the connector adds no prefix of its own.
    EXPECT_EQ(outcome->what(), boost::system::system_error(boost::asio::error::connection_refused).what());
  }
  EXPECT_EQ(a.connector.pending_count(), 0u);
  EXPECT_EQ(a.store.size(), 0u);

  // Listening on the very port that refused shows that the connector remembers no failure for an
  // endpoint.
  b.listen(endpoint.address(), endpoint.port());
  connect_outcome_t retry;
  a.connector.connect(endpoint, retry.recorder());
  ASSERT_TRUE(run_until(io, [&] { return retry.done(); }));
  EXPECT_FALSE(retry.error) << retry.what();
  EXPECT_EQ(retry.position->first, b_id);
}

TEST_F(node_connector_test, a_failed_handshake_reaches_every_waiter_with_its_text) {
  // With all four key names empty b has nothing to offer as a host key, so the failure comes from
  // algorithm negotiation, after TCP has connected. That is a later stage than in the refused
  // case, yet the waiters are treated alike.
  node_t a(io, a_id), b(io, b_id, {"", "", "", ""});  // b offers no host key
  b.listen();
  connect_outcome_t first, second;
  a.connector.connect(b.endpoint(), first.recorder());
  a.connector.connect(b.endpoint(), second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  EXPECT_EQ(first.what(), no_common_kex);
  EXPECT_EQ(second.what(), no_common_kex);
  EXPECT_EQ(a.store.size(), 0u);
  EXPECT_EQ(a.connector.pending_count(), 0u);
}

TEST_F(node_connector_test, a_second_link_to_a_stored_node_is_dropped_and_the_stored_one_used) {
  node_t a(io, a_id), b(io, b_id);
  b.listen();
  connect_outcome_t first;
  a.connector.connect(b.endpoint(), first.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done() && b.store.size() == 1; }));
  ASSERT_FALSE(first.error) << first.what();

  // The store is not asked before connecting: the redundancy shows only from the id.
  connect_outcome_t second;
  a.connector.connect(b.endpoint(), second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  ASSERT_FALSE(second.error) << second.what();
  // The caller of the redundant attempt gets success and the position of the older link, not an
  // error.
  EXPECT_EQ(second.position, first.position);
  // Two accepted clients prove that the second call really connected and ran a handshake before
  // its link was given up.
  EXPECT_EQ(accepted(log), 2);
  EXPECT_EQ(log.count("Node connector: already connected to BBBB0002; dropping redundant connection"), 1);
  EXPECT_EQ(a.store.size(), 1u);

  // b stored the second connection beside the first; a closed it, so it goes.
  ASSERT_TRUE(run_until(io, [&] { return b.store.size() == 1; }));
  EXPECT_TRUE(first.position->second->link->is_open());
  EXPECT_TRUE(b.store.begin()->second->link->is_open());
}

TEST_F(node_connector_test, a_failed_link_still_referenced_is_not_handed_out) {
  node_t a(io, a_id);
  // Declared outside the block so that the reference survives b, and after a so that it is
  // released before a's store is destroyed.
  std::optional<link_ref_t> held;
  {
    node_t b(io, b_id);
    b.listen();
    connect_outcome_t first;
    a.connector.connect(b.endpoint(), first.recorder());
    ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
    ASSERT_FALSE(first.error) << first.what();
    held.emplace(a.store, first.position);
  }
  // b went with its store, and so did a's link to it; the reference keeps it stored.
  ASSERT_TRUE(run_until(io, [&] { return !held->link().is_open(); }));
  ASSERT_EQ(a.store.size(), 1u);

  // The same id comes back while the dead entry is still stored under it. A lookup by id alone
  // would find that entry and return a closed link.
  node_t b_again(io, b_id);
  b_again.listen();
  connect_outcome_t second;
  a.connector.connect(b_again.endpoint(), second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  ASSERT_FALSE(second.error) << second.what();
  EXPECT_NE(second.position, held->position());
  EXPECT_TRUE(second.position->second->link->is_open());
  // The store holds two entries under one key here, the dead one and the new one, so an id does
  // not identify a single link.
  EXPECT_EQ(a.store.size(), 2u);
  EXPECT_EQ(log.count("Node connector: already connected to BBBB0002; dropping redundant connection"), 0);
}

TEST_F(node_connector_test, crossed_connections_keep_one_link_each_way) {
  node_t a(io, a_id), b(io, b_id);
  a.listen();
  b.listen();
  connect_outcome_t a_to_b;
  a.connector.connect(b.endpoint(), a_to_b.recorder());
  ASSERT_TRUE(run_until(io, [&] { return a_to_b.done() && b.store.size() == 1; }));
  ASSERT_FALSE(a_to_b.error) << a_to_b.what();
  // Kept to compare with later: this entry has the right id but was accepted by b, not opened by
  // it.
  const auto accepted_on_b = b.store.begin();

  // b connects back: the link a opened to b proves nothing about who sits at
  // a's endpoint, so b keeps a link of its own.
  connect_outcome_t b_to_a;
  b.connector.connect(a.endpoint(), b_to_a.recorder());
  // Each store ends up with two links, one opened and one accepted, because neither connection is
  // redundant for the node that dialed it.
  ASSERT_TRUE(run_until(io, [&] { return b_to_a.done() && a.store.size() == 2; }));
  ASSERT_FALSE(b_to_a.error) << b_to_a.what();
  EXPECT_NE(b_to_a.position, accepted_on_b);
  EXPECT_EQ(b_to_a.position->second->origin(), link_origin_t::connected);
  EXPECT_EQ(log.count("Node connector: already connected to AAAA0001; dropping redundant connection"), 0);
  EXPECT_EQ(b.store.size(), 2u);
  EXPECT_TRUE(a_to_b.position->second->link->is_open());
  EXPECT_TRUE(b_to_a.position->second->link->is_open());
}

TEST_F(node_connector_test, address_forms_and_ports_are_separate_endpoints) {
  node_t a(io, a_id), b(io, b_id);
  b.listen(boost::asio::ip::address_v6::any());
  const tcp::endpoint v4 = b.endpoint();
  const tcp::endpoint mapped(boost::asio::ip::make_address("::ffff:127.0.0.1"), v4.port());
  const tcp::endpoint other_port(v4.address(), free_port(io));
  connect_outcome_t first, second, third;
  a.connector.connect(v4, first.recorder());
  a.connector.connect(mapped, second.recorder());
  a.connector.connect(other_port, third.recorder());
  // Attempts are told apart by the exact endpoint: the mapped form counts as another address
  // although it leads to the same socket, and a different port is another endpoint too.
  EXPECT_EQ(a.connector.pending_count(), 3u);

  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done() && third.done(); }));
  EXPECT_FALSE(first.error) << first.what();
  EXPECT_FALSE(second.error) << second.what();
  EXPECT_EQ(*third.code(), boost::asio::error::connection_refused);
  // Both forms were really dialed; the third attempt was refused and never reached the acceptor.
  // That the two are one node shows only after the handshakes, when the later link gives way to
  // the earlier.
  EXPECT_EQ(accepted(log), 2);
  // One node behind both forms: one link.
  EXPECT_EQ(first.position, second.position);
  EXPECT_EQ(a.store.size(), 1u);
}

TEST_F(node_connector_test, a_waiter_that_connects_again_starts_a_new_attempt) {
  node_t a(io, a_id), b(io, b_id);
  b.listen();
  connect_outcome_t first, again;
  a.connector.connect(b.endpoint(), [&, record = first.recorder()](std::exception_ptr e, link_store_t::position_t p) mutable {
    record(e, p);
    a.connector.connect(b.endpoint(), again.recorder());
    // A count of 1 inside the callback means that the finished attempt was taken out before its
    // waiters were called. Had it still been listed, the new call could have joined an attempt
    // that was already over.
    EXPECT_EQ(a.connector.pending_count(), 1u);
  });
  ASSERT_TRUE(run_until(io, [&] { return again.done(); }));
  EXPECT_FALSE(first.error) << first.what();
  EXPECT_FALSE(again.error) << again.what();
  // The new attempt makes a connection of its own, finds the first link stored and ends at the
  // same position, hence two accepted clients and one position.
  EXPECT_EQ(again.position, first.position);
  EXPECT_EQ(accepted(log), 2);
}

TEST_F(node_connector_test, new_credentials_reach_the_next_handshake) {
  node_t a(io, a_id), b(io, b_id);  // b offers "ssh-rsa" only
  b.listen();
  // Naming a CA file puts a in certificate mode, where an "ssh-rsa" host key is not acceptable, so
  // negotiation with b must fail.
  auto record = test::client_credentials(a_id, "gost-ca.crt");
  a.connector.set_credentials(*record);
  connect_outcome_t certificate_mode;
  a.connector.connect(b.endpoint(), certificate_mode.recorder());
  ASSERT_TRUE(run_until(io, [&] { return certificate_mode.done(); }));
  EXPECT_EQ(certificate_mode.what(), no_common_kex);

  // An empty CA name returns a to "ssh-rsa" mode. The same connector and endpoint now succeed, so
  // credentials are read for each attempt and not fixed at construction.
  a.connector.set_credentials(*test::client_credentials(a_id, ""));
  connect_outcome_t rsa_mode;
  a.connector.connect(b.endpoint(), rsa_mode.recorder());
  ASSERT_TRUE(run_until(io, [&] { return rsa_mode.done(); }));
  EXPECT_FALSE(rsa_mode.error) << rsa_mode.what();
  // The id a states in the id exchange is the one of the record in use.
  ASSERT_TRUE(run_until(io, [&] { return b.store.size() == 1; }));
  EXPECT_EQ(b.store.begin()->first, a_id);
}

TEST_F(node_connector_test, certificate_mode_links_to_a_node_with_a_certificate) {
  node_t a(io, a_id, test::gost_keys), b(io, b_id, test::gost_keys);
  b.listen();
  connect_outcome_t outcome;
  a.connector.connect(b.endpoint(), outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_EQ(outcome.position->first, b_id);
}

// A stranger claims the id of a's uplink u: over a link it opened to a
// (anyone can, in ssh-rsa mode), or at another address that a once connected
// to (any holder of a node certificate can, in certificate mode).
struct impostor_case_t {
  const char* name;
  // Used by a and by the impostor. The real uplink always runs with gost_keys, which include the
  // RSA key, so a can reach it in either mode.
  test::node_keys_t keys;
  // Decides the origin of the impostor's link in a's store: connected when true, accepted when
  // false.
  bool a_dialed_the_impostor;
};

TEST_F(node_connector_test, an_impostors_link_never_stands_in_for_the_real_endpoint) {
  const impostor_case_t cases[] = {
      {"ssh-rsa mode, the impostor connected to a", test::rsa_keys, false},
      {"certificate mode, a connected to the impostor", test::gost_keys, true},
  };
  constexpr node_id_t u_id{0x0000C0DE};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's log, so the line counts at the end of a case would otherwise
    // include those of the case before.
    log.clear();
    node_t a(io, a_id, c.keys), u(io, u_id, test::gost_keys), impostor(io, u_id, c.keys);
    a.listen();
    u.listen();
    impostor.listen();
    connect_outcome_t claimed;
    if (c.a_dialed_the_impostor) {
      a.connector.connect(impostor.endpoint(), claimed.recorder());
    } else {
      impostor.connector.connect(a.endpoint(), claimed.recorder());
    }
    ASSERT_TRUE(run_until(io, [&] { return claimed.done() && a.store.size() == 1; }));
    // The store holds one link, so begin() is the impostor's. It carries the uplink's id and is
    // what a search by id alone would return.
    const auto impostor_link = a.store.begin();
    EXPECT_EQ(impostor_link->first, u_id);
    EXPECT_EQ(impostor_link->second->origin(),
              c.a_dialed_the_impostor ? link_origin_t::connected : link_origin_t::accepted);

    connect_outcome_t outcome;
    a.connector.connect(u.endpoint(), outcome.recorder());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
    ASSERT_FALSE(outcome.error) << outcome.what();
    EXPECT_EQ(outcome.position->first, u_id);
    // The id matches the stored link, but its origin or its dialed endpoint does not, so a must
    // keep the new link beside it.
    EXPECT_NE(outcome.position, impostor_link);
    EXPECT_EQ(outcome.position->second->origin(), link_origin_t::connected);
    EXPECT_EQ(outcome.position->second->link->name, "0000C0DE " + endpoint_text(u.endpoint()));
    EXPECT_EQ(a.store.size(), 2u);
    EXPECT_EQ(log.count("Node connector: already connected to 0000C0DE; dropping redundant connection"), 0);

    // The link to the real endpoint is the one reused from now on.
    connect_outcome_t again;
    a.connector.connect(u.endpoint(), again.recorder());
    ASSERT_TRUE(run_until(io, [&] { return again.done(); }));
    ASSERT_FALSE(again.error) << again.what();
    EXPECT_EQ(again.position, outcome.position);
    EXPECT_EQ(log.count("Node connector: already connected to 0000C0DE; dropping redundant connection"), 1);
  }
}

TEST_F(node_connector_test, certificate_mode_reuses_a_link_it_opened_itself) {
  node_t a(io, a_id, test::gost_keys), b(io, b_id, test::gost_keys);
  b.listen();
  connect_outcome_t first, second;
  a.connector.connect(b.endpoint(), first.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
  a.connector.connect(b.endpoint(), second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  ASSERT_FALSE(second.error) << second.what();
  EXPECT_EQ(second.position, first.position);
  EXPECT_EQ(a.store.size(), 1u);
  // A link's endpoint is optional, so it is checked before it is read. For a link that a opened it
  // is the address dialed, and the impostor test shows that in certificate mode the id alone is
  // not enough for reuse.
  ASSERT_TRUE(first.position->second->endpoint());
  EXPECT_EQ(*first.position->second->endpoint(), b.endpoint());
}

TEST_F(node_connector_test, destroying_the_connector_drops_its_attempts_silently) {
  // A peer that accepts TCP and never speaks: the attempt stays in its handshake.
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket server(io);
  connect_outcome_t waiting, refused;
  {
    node_t a(io, a_id);
    a.connector.connect(silent.local_endpoint(), waiting.recorder());
    a.connector.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), free_port(io)), refused.recorder());
    // This accept blocks without turning the loop, so the test relies on connect having started
    // the TCP connection before it returned.
    silent.accept(server);
    ASSERT_TRUE(run_until(io, [&] { return log.count("Node connector: connected to server " +
                                                      endpoint_text(silent.local_endpoint())) == 1; }));
  }
  // The server end reaching end of stream shows that destroying the node closed the socket of the
  // attempt.
  EXPECT_TRUE(test::reads_to_end(io, server));
  // A loop that has stopped returns from run_for at once, so it is restarted to give leftover
  // handlers a real chance to run.
  io.restart();
  io.run_for(200ms);  // whatever is queued runs, and does nothing
  EXPECT_FALSE(waiting.done());
  EXPECT_FALSE(refused.done());
}

}  // namespace
}  // namespace vx::link
