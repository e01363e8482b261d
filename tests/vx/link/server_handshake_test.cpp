/*
 * Tests the server side of the handshake over TCP sockets, with server and client on one
 * io_context. A credentials getter supplies the server's record: it is called once at
 * construction, for the node id, and again at the key exchange, for the host keys, so tests swap
 * records between the two calls. Some tests query the algorithm registry directly; others go
 * through a listener that keeps one outcome per accepted peer, or through a connected socket pair
 * when they need the handshake handle itself. The later tests cover the deadline and what happens
 * when the handle is destroyed, even from inside its own callback.
 */
#include "vx/link/server_handshake.hpp"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/gost_engine.hpp"
#include "ssh/log.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link

namespace vx::link {
namespace {

using namespace std::chrono_literals;
using test::client_credentials;
using test::client_id;
using test::gost_name;
using test::handshake_outcome_t;
using test::log_capture_t;
using test::no_common_kex;
using test::run_until;
using test::server_credentials;
using test::server_id;
using test::test_listener_t;

class server_handshake_test : public ::testing::Test {
protected:
  // One GOST engine serves the whole suite; the GOST host keys loaded by the tests depend on it.
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // A client handshake to the endpoint, kept by the fixture.
  handshake_outcome_t& connect(const boost::asio::ip::tcp::endpoint& endpoint,
                               std::shared_ptr<const client_credentials_t> record) {
    // A std::list keeps its elements in place as it grows, so the reference returned for one
    // client stays valid when a test connects further ones.
    clients_.emplace_back();
    handshake_outcome_t& outcome = clients_.back();
    client_handshakes_.emplace_back(io, test::fixed(record), test::connect_to(io, endpoint), outcome.recorder());
    return outcome;
  }

  static zt::ssh::util::gost_engine_t* engine_;
  boost::asio::io_context io;
  log_capture_t log;
  // Declared before the handshakes and therefore destroyed after them: a handshake's recorder
  // writes into its outcome, which has to exist as long as the handshake does.
  std::list<handshake_outcome_t> clients_;
  std::list<client_handshake_t> client_handshakes_;
};

zt::ssh::util::gost_engine_t* server_handshake_test::engine_ = nullptr;

TEST_F(server_handshake_test, registry_offers_the_certificate_key_first_then_rsa) {
  // An empty file name leaves that credential out of the record. expected lists the host key
  // algorithms in the order of preference in which they are offered.
  struct case_t {
    const char* name;
    const char* rsa;
    const char* gost_key;
    const char* chain;
    std::vector<std::string> expected;
  };
  // The GOST algorithm appears only when key and certificate chain are both present; one without
  // the other is left out silently and RSA remains.
  const case_t cases[] = {
      {"both", "rsa.key", "gost-node.key", "gost-node-chain.crt", {gost_name, "ssh-rsa"}},
      {"RSA only", "rsa.key", "", "", {"ssh-rsa"}},
      {"GOST only", "", "gost-node.key", "gost-node-chain.crt", {gost_name}},
      {"GOST key without certificates", "rsa.key", "gost-node.key", "", {"ssh-rsa"}},
      {"certificates without GOST key", "rsa.key", "", "gost-node-chain.crt", {"ssh-rsa"}},
      {"nothing", "", "", "", {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const server_handshake_t::credentials_getter_t getter =
        test::fixed(server_credentials(server_id, c.rsa, c.gost_key, c.chain));
    EXPECT_EQ(make_server_algo_factory(io, getter)->hostkey_algos(), c.expected);
    // A record without keys is not the same as no record.
    EXPECT_EQ(log.count("No credentials"), 0);
  }
}

// The registry signs with the PKI service's GOST key without copying it; it
// keeps the key's holder alive for as long as it lives, even when the record
// it came from is gone (a reload replaced it during a key exchange).
TEST_F(server_handshake_test, registry_keeps_the_gost_key_alive) {
  auto record = server_credentials(server_id, "", "gost-node.key", "gost-node-chain.crt");
  // A weak pointer watches the key holder without keeping it alive, so expired() tells whether
  // anyone else still does.
  const std::weak_ptr<vx::pki::x509::private_key_t> holder = record->gost_key;
  // The getter holds a reference to the record too. Placing it on the heap lets the test destroy
  // it at a chosen moment, before the factory.
  auto getter = std::make_unique<server_handshake_t::credentials_getter_t>(test::fixed(record));
  auto factory = make_server_algo_factory(io, *getter);
  getter.reset();
  record.reset();
  // With getter and record gone, the factory is the last owner. The check after factory.reset()
  // shows the opposite: the key is not kept longer than needed.
  EXPECT_FALSE(holder.expired());
  factory.reset();
  EXPECT_TRUE(holder.expired());
}

TEST_F(server_handshake_test, registry_without_credentials_offers_no_host_key) {
  // The nullptr becomes an empty shared_ptr, which stands for "no record" as opposed to a record
  // without keys.
  const server_handshake_t::credentials_getter_t getter = [] { return nullptr; };
  EXPECT_TRUE(make_server_algo_factory(io, getter)->hostkey_algos().empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, vx::util::log_debug);
  EXPECT_EQ(log.lines[0].text, "No credentials");
}

// Both host keys go out in order on the wire, and each client mode links
// with the one it accepts.
TEST_F(server_handshake_test, both_credentials_offered_in_order) {
  std::vector<std::string> kex_lines;
  // The handler is global to the process and captures the local kex_lines by reference, so it has
  // to be removed before this test returns.
  zt::ssh::set_log_handler([&](const std::string& line) { kex_lines.push_back(line); });
  zt::ssh::set_log_level(zt::ssh::log_kex, 2);
  test_listener_t listener(io, test::fixed(server_credentials(server_id, "rsa.key", "gost-node.key",
                                                              "gost-node-chain.crt")));
  // An empty CA name makes a client that accepts the RSA key; naming gost-ca.crt makes one that
  // accepts the certificate.
  handshake_outcome_t& rsa_mode = connect(listener.endpoint(), client_credentials(client_id, ""));
  handshake_outcome_t& certificate_mode = connect(listener.endpoint(), client_credentials(client_id, "gost-ca.crt"));
  const bool done = run_until(io, [&] {
    // The size is checked before front() and back(), which must not be called on an empty list.
    return rsa_mode.done() && certificate_mode.done() && listener.outcomes.size() == 2 &&
           listener.outcomes.front().done() && listener.outcomes.back().done();
  });
  // Logging is reset before ASSERT_TRUE(done), since a failing assertion returns at once and would
  // leave the handler pointing at a dead vector.
  zt::ssh::set_log_level(zt::ssh::log_kex, 0);
  zt::ssh::set_log_handler(nullptr);
  ASSERT_TRUE(done);
  EXPECT_FALSE(rsa_mode.error) << rsa_mode.what();
  EXPECT_FALSE(certificate_mode.error) << certificate_mode.what();
  for (const handshake_outcome_t& server : listener.outcomes) {
    EXPECT_FALSE(server.error) << server.what();
    EXPECT_EQ(server.id, client_id);
    ASSERT_TRUE(server.link);
    EXPECT_TRUE(server.link->is_open());
  }
  int offers = 0;
  for (const std::string& line : kex_lines) {
    if (line.find("sending SSH_MSG_KEXINIT") == std::string::npos) continue;
    // Client and server share the process and its log, so the clients' KEXINIT lines are captured
    // as well. The line breaks around the pattern make it match the complete list and nothing
    // longer.
    if (line.find("\n  server_host_key_algorithms=" + gost_name + ",ssh-rsa\n") != std::string::npos) ++offers;
  }
  EXPECT_EQ(offers, 2);
  // Two links, each logged by its client and by its server, make 4 lines.
  EXPECT_EQ(log.count("Transport layer created successfully"), 4);
}

TEST_F(server_handshake_test, no_host_key_fails_with_no_common_key_exchange_algorithm) {
  struct case_t {
    const char* name;
    server_handshake_t::credentials_getter_t getter;
    int no_credentials_lines;
  };
  const auto keyless = server_credentials(server_id, "", "", "");
  const case_t cases[] = {
      // The node id still comes from the record taken at construction.
      {"no record at the key exchange",
       [keyless, calls = 0]() mutable -> std::shared_ptr<const server_credentials_t> {
         // Call 0 is the read at construction and yields the node id; call 1, at the key exchange,
         // finds no record and causes the "No credentials" line.
         return calls++ == 0 ? keyless : nullptr;
       },
       1},
      {"a record without keys", test::fixed(keyless), 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    test_listener_t listener(io, c.getter);
    handshake_outcome_t& client = connect(listener.endpoint(), client_credentials(client_id, ""));
    ASSERT_TRUE(run_until(io, [&] { return client.done() && !listener.outcomes.empty() && listener.outcomes.front().done(); }));
    const handshake_outcome_t& server = listener.outcomes.front();
    EXPECT_EQ(server.calls, 1);
    // Both cases end in the same error; only the number of "No credentials" lines tells them
    // apart.
    EXPECT_EQ(server.what(), no_common_kex);
    ASSERT_TRUE(server.code());
    EXPECT_EQ(server.code()->category(), zt::ssh::error_category());
    EXPECT_EQ(server.code()->value(), zt::ssh::no_common_kex_algorithm);
    EXPECT_EQ(server.id, node_id_t());
    EXPECT_FALSE(server.link);
    EXPECT_TRUE(client.error);
    EXPECT_EQ(log.count("No credentials"), c.no_credentials_lines);
  }
}

// Certificate bytes that do not fit the GOST key fail that handshake only; a
// handshake beside it with sound credentials links.
TEST_F(server_handshake_test, unusable_certificate_file_fails_only_its_handshake) {
  struct case_t {
    const char* name;
    std::string chain;
    int code;
    std::string text;
  };
  // Each case gets one step further: no PEM block at all, a block whose body does not decode, and
  // a readable chain that belongs to another key.
  const case_t cases[] = {
      {"no certificate in the file", "garbage\n", zt::ssh::empty_certificate_chain,
       "SSH handshake: Empty certificate chain"},
      {"corrupt PEM body", "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n",
       zt::ssh::invalid_x509_certificate, "SSH handshake: Invalid X.509 certificate"},
      {"chain of another key", test::read_bytes(test::pki_file("gost-leaf-chain.crt")), zt::ssh::key_pair_mismatch,
       "SSH handshake: Key pair mismatch"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because the cases carry raw chain bytes, while server_credentials takes file
    // names.
    auto broken = std::make_shared<server_credentials_t>();
    broken->node_id = server_id;
    broken->rsa_key = test::load_key("rsa.key");
    broken->gost_key = test::load_key("gost-node.key");
    broken->gost_certificates = test::bytes(c.chain);
    test_listener_t bad_listener(io, test::fixed<server_credentials_t>(broken));
    test_listener_t good_listener(
        io, test::fixed(server_credentials(server_id, "rsa.key", "gost-node.key", "gost-node-chain.crt")));
    // This client would be content with the RSA key, which the broken record does have. The
    // handshake fails all the same: an unusable chain is an error, not a reason to fall back to
    // RSA.
    handshake_outcome_t& bad_client = connect(bad_listener.endpoint(), client_credentials(client_id, ""));
    handshake_outcome_t& good_client = connect(good_listener.endpoint(), client_credentials(client_id, "gost-ca.crt"));
    ASSERT_TRUE(run_until(io, [&] {
      return bad_client.done() && good_client.done() && !bad_listener.outcomes.empty() &&
             bad_listener.outcomes.front().done();
    }));
    const handshake_outcome_t& bad = bad_listener.outcomes.front();
    EXPECT_EQ(bad.what(), c.text);
    ASSERT_TRUE(bad.code());
    EXPECT_EQ(bad.code()->category(), zt::ssh::error_category());
    EXPECT_EQ(bad.code()->value(), c.code);
    EXPECT_TRUE(bad_client.error);
    EXPECT_FALSE(good_client.error) << good_client.what();
    EXPECT_EQ(good_client.id, server_id);
  }
}

// Authentication uses the node id of the record taken at construction, even
// when the key exchange already sees a reloaded one.
TEST_F(server_handshake_test, node_id_comes_from_the_construction_time_record) {
  const auto first = server_credentials(node_id_t(0xAAAAAAAA), "rsa.key", "", "");
  const auto reloaded = server_credentials(node_id_t(0xBBBBBBBB), "rsa.key", "", "");
  int calls = 0;
  test_listener_t listener(io, [&]() -> std::shared_ptr<const server_credentials_t> {
    return calls++ == 0 ? first : reloaded;
  });
  handshake_outcome_t& client = connect(listener.endpoint(), client_credentials(client_id, ""));
  ASSERT_TRUE(run_until(io, [&] { return client.done() && listener.outcomes.front().done(); }));
  EXPECT_FALSE(client.error) << client.what();
  // The client sees the id from the first record, although the host key of this exchange came from
  // the second.
  EXPECT_EQ(client.id, node_id_t(0xAAAAAAAA));
  // Once at construction, once for the first key exchange.
  EXPECT_EQ(calls, 2);
}

// A peer that connects and says nothing, or stalls after its version line,
// is dropped at the deadline; the listener goes on serving other peers.
TEST_F(server_handshake_test, silent_or_stalled_peer_is_dropped_at_the_deadline) {
  struct case_t {
    const char* name;
    std::string sent;
  };
  const case_t cases[] = {
      {"silent", ""},
      {"stalled after the version line", "SSH-2.0-stall\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline of 1 s keeps the test short; it also appears in the expected error text below.
    test_listener_t listener(
        io, test::fixed(server_credentials(server_id, "rsa.key", "", "")), 1s);
    boost::asio::ip::tcp::socket stalled = test::connect_to(io, listener.endpoint());
    if (!c.sent.empty()) boost::asio::write(stalled, boost::asio::buffer(c.sent));
    // Waiting for the first outcome before anyone else connects makes sure that front() is the
    // stalled peer; later peers are appended behind it.
    ASSERT_TRUE(run_until(io, [&] { return listener.outcomes.size() == 1; }));

    // Another peer is served beside it.
    handshake_outcome_t& beside = connect(listener.endpoint(), client_credentials(client_id, ""));
    ASSERT_TRUE(run_until(io, [&] { return beside.done(); }));
    EXPECT_FALSE(beside.error) << beside.what();

    ASSERT_TRUE(run_until(io, [&] { return listener.outcomes.front().done(); }));
    const handshake_outcome_t& dropped = listener.outcomes.front();
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_EQ(dropped.what(), "SSH handshake: Timed out after 1 s");
    ASSERT_TRUE(dropped.code());
    EXPECT_EQ(*dropped.code(), boost::asio::error::timed_out);
    EXPECT_FALSE(dropped.link);

    // The stalled peer's connection has ended.
    EXPECT_TRUE(test::reads_to_end(io, stalled));

    // And the listener still serves peers after the drop.
    handshake_outcome_t& after = connect(listener.endpoint(), client_credentials(client_id, ""));
    ASSERT_TRUE(run_until(io, [&] { return after.done(); }));
    EXPECT_FALSE(after.error) << after.what();
  }
}

// A handshake that has finished leaves no deadline behind: with the links
// gone, nothing keeps the event loop busy although both handles live on.
TEST_F(server_handshake_test, finished_handshake_keeps_no_deadline) {
  auto [near, far] = test::tcp_pair(io);
  handshake_outcome_t server;
  server_handshake_t handshake(io, test::fixed(server_credentials(server_id, "rsa.key", "", "")), std::move(far),
                               server.recorder());
  handshake_outcome_t client;
  client_handshake_t client_handshake(io, test::fixed(client_credentials(client_id, "")), std::move(near),
                                      client.recorder());
  ASSERT_TRUE(run_until(io, [&] { return server.done() && client.done(); }));
  ASSERT_FALSE(server.error) << server.what();
  ASSERT_FALSE(client.error) << client.what();
  server.link.reset();
  client.link.reset();
  // A context that has run out of work stays stopped, and run_for would return at once without
  // running anything, so it is restarted first.
  io.restart();
  io.run_for(10s);
  // run_for returns early, with the context stopped, once no work is left. A pending 60 s timer
  // would instead use up the 10 s and leave stopped() false.
  EXPECT_TRUE(io.stopped()) << "something still waits, well short of the 60 s deadline";
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(client.calls, 1);
}

TEST_F(server_handshake_test, destroying_the_handle_drops_the_connection_without_done) {
  auto [near, far] = test::tcp_pair(io);
  handshake_outcome_t server;
  server_handshake_t handshake(io, test::fixed(server_credentials(server_id, "rsa.key", "", "")), std::move(far),
                               server.recorder());
  handshake_outcome_t client;
  client_handshake_t client_handshake(io, test::fixed(client_credentials(client_id, "")), std::move(near),
                                      client.recorder());
  // A few steps in: the version exchange has begun, nothing more.
  io.restart();
  // poll_one runs at most one ready handler and does not block, so the handshake advances by three
  // handlers at most and is still under way.
  for (int i = 0; i < 3; ++i) io.poll_one();
  // Assigning an empty handle destroys the running handshake. The client notices the closed
  // connection, while the server's own callback stays silent.
  handshake = server_handshake_t();
  ASSERT_TRUE(run_until(io, [&] { return client.done(); }));
  EXPECT_TRUE(client.error);
  EXPECT_EQ(server.calls, 0);
}

// The owner may let go of the handshake inside done, on either outcome.
TEST_F(server_handshake_test, done_may_destroy_the_handshake) {
  struct case_t {
    const char* name;
    std::shared_ptr<const server_credentials_t> record;
  };
  const case_t cases[] = {
      {"success", server_credentials(server_id, "rsa.key", "", "")},
      {"transport failure", server_credentials(server_id, "", "", "")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    auto [near, far] = test::tcp_pair(io);
    int calls = 0;
    // Created empty and assigned afterwards, so that the callback can refer to the variable that
    // owns the handshake.
    server_handshake_t handshake;
    handshake = server_handshake_t(io, test::fixed(c.record), std::move(far),
                                   [&](std::exception_ptr, node_id_t, std::unique_ptr<link_t>) {
                                     // Counted before the assignment, which may destroy this very
                                     // callback and its captures; nothing may use them after it.
                                     ++calls;
                                     handshake = server_handshake_t();
                                   });
    handshake_outcome_t client;
    client_handshake_t client_handshake(io, test::fixed(client_credentials(client_id, "")), std::move(near),
                                        client.recorder());
    ASSERT_TRUE(run_until(io, [&] { return calls > 0 && client.done(); }));
    EXPECT_FALSE(handshake);
    // Runs whatever is still queued, so that a second call of the callback would show in calls.
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace vx::link
