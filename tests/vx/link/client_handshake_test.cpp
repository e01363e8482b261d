/*
 * Runs client handshakes over loopback TCP and checks what reaches their done callback: the error,
 * the peer's id and the link. Most tests start a test_listener_t, whose server handshakes fill
 * `outcomes`, then build a client_handshake_t that reports into a handshake_outcome_t. Both ends
 * share one io_context, so asynchronous steps complete only while a test turns that loop, mostly
 * through run_until. The recorder callbacks hold plain pointers, so an outcome record has to
 * outlive the handshake that reports into it.
 */
#include "vx/link/client_handshake.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ssh/error.hpp"
#include "ssh/gost_engine.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link

namespace vx::link {
namespace {

using namespace std::chrono_literals;
using test::client_credentials;
using test::client_id;
using test::gost_name;
using test::handshake_outcome_t;
using test::id_of_rsa_key;
using test::no_common_kex;
using test::pki_file;
using test::run_until;
using test::server_credentials;
using test::server_id;
using test::test_listener_t;

// Key usage refusals carry the same code as chain failures, host_key_signature_mismatch, so only
// this text tells the two apart in the table below.
const std::string bad_key_usage = "SSH handshake: Bad key usage";

// Computes an expected id directly from the first certificate in a PEM file, without a handshake.
// The parsed certificate does not depend on the BIO, which can go at once, but it has to live
// until the node_id_t constructor has read it.
node_id_t id_of_certificate(const std::string& name) {
  BIO* bio = BIO_new_file(pki_file(name).c_str(), "r");
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const node_id_t id(certificate);
  X509_free(certificate);
  return id;
}

// Holds one listener and one client handshake on a shared loop. Members are destroyed in reverse
// order, so client_handshake goes before the `client` record its recorder points to, and io goes
// last, after the sockets that use it.
class client_handshake_test : public ::testing::Test {
protected:
  // Creates one engine for the whole suite, before a test body loads a GOST key. Tables with
  // static storage are initialized earlier than this, so they may hold file names but not loaded
  // keys.
  static void SetUpTestSuite() { engine_ = new zt::ssh::util::gost_engine_t; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // One client handshake against a listener with the given server record.
  void run_pair(std::shared_ptr<const server_credentials_t> server_record,
                std::shared_ptr<const client_credentials_t> client_record) {
    // The listener comes first because the client needs its endpoint. The blocking connect
    // succeeds although the loop is not running yet: the kernel completes it from the listen
    // backlog, and the accept handler runs later.
    listener_ = std::make_unique<test_listener_t>(io, test::fixed(server_record));
    client_handshake =
        client_handshake_t(io, test::fixed(client_record), test::connect_to(io, listener_->endpoint()), client.recorder());
    // Waits for both ends, since either may finish first and the tests read server() right
    // afterwards.
    ASSERT_TRUE(run_until(io, [&] { return client.done() && server_done(); }));
  }

  // An outcome is added only when a connection is accepted, so the list is still empty at first
  // and front() must not be reached before that check.
  bool server_done() const { return !listener_->outcomes.empty() && listener_->outcomes.front().done(); }
  // Valid only once a connection has been accepted, which server_done() establishes.
  handshake_outcome_t& server() { return listener_->outcomes.front(); }

  static zt::ssh::util::gost_engine_t* engine_;
  boost::asio::io_context io;
  std::unique_ptr<test_listener_t> listener_;
  handshake_outcome_t client;
  client_handshake_t client_handshake;
};

zt::ssh::util::gost_engine_t* client_handshake_test::engine_ = nullptr;

// The trust rules of both host-key modes, against servers with various keys.
struct trust_case_t {
  const char* name;
  // This and the next three fields name files of the test PKI. An empty name leaves that key,
  // chain or CA out of the credentials record.
  const char* server_rsa;
  const char* server_gost_key;
  const char* server_chain;
  const char* client_ca;  // empty: "ssh-rsa" mode
  int code;               // "SSH" code on the client, 0 for a link
  const char* text;       // the client's error text, when it is fixed
};

// Each row's mode follows from client_ca alone. For example, a GOST-only server and an empty
// client_ca leave the client offering just "ssh-rsa", which that server has no key for, hence
// no_common_kex. The row with gost-ca2.crt expects the key usage text instead of the mismatch
// text, which pins the order of the two checks. The text pointers refer to strings defined
// earlier, so those are initialized before this table.
const trust_case_t trust_cases[] = {
    {"rsa mode, RSA server", "rsa.key", "", "", "", 0, ""},
    {"rsa mode, server with both keys", "rsa.key", "gost-node.key", "gost-node-chain.crt", "", 0, ""},
    {"certificate mode, server with both keys", "rsa.key", "gost-node.key", "gost-node-chain.crt", "gost-ca.crt", 0,
     ""},
    {"certificate mode, GOST-only server", "", "gost-node.key", "gost-node-chain.crt", "gost-ca.crt", 0, ""},
    {"certificate mode through an intermediate", "", "gost-int-node.key", "gost-int-node-chain.crt", "gost-ca.crt", 0,
     ""},
    {"CA file that trusts both CAs", "", "gost-ca2-node.key", "gost-ca2-node-chain.crt", "gost-cas.crt", 0, ""},
    {"certificate mode, RSA-only server", "rsa.key", "", "", "gost-ca.crt", zt::ssh::no_common_kex_algorithm,
     no_common_kex.c_str()},
    {"rsa mode, GOST-only server", "", "gost-node.key", "gost-node-chain.crt", "", zt::ssh::no_common_kex_algorithm,
     no_common_kex.c_str()},
    {"leaf without extended key usage", "", "gost-leaf.key", "gost-leaf-chain.crt", "gost-ca.crt",
     zt::ssh::host_key_signature_mismatch, bad_key_usage.c_str()},
    {"leaf whose key usages lack the node OID", "", "gost-eku-other.key", "gost-eku-other-chain.crt", "gost-ca.crt",
     zt::ssh::host_key_signature_mismatch, bad_key_usage.c_str()},
    {"key usage refused before the chain is looked at", "", "gost-eku-other.key", "gost-eku-other-chain.crt",
     "gost-ca2.crt", zt::ssh::host_key_signature_mismatch, bad_key_usage.c_str()},
    {"chain from another CA", "", "gost-ca2-node.key", "gost-ca2-node-chain.crt", "gost-ca.crt",
     zt::ssh::host_key_signature_mismatch, "SSH handshake: Host key signature mismatch"},
    {"expired leaf", "", "gost-expired.key", "gost-expired-chain.crt", "gost-ca.crt",
     zt::ssh::host_key_signature_mismatch, "SSH handshake: Host key signature mismatch"},
};

TEST_F(client_handshake_test, trust_table) {
  for (const trust_case_t& c : trust_cases) {
    SCOPED_TRACE(c.name);
    // Sets calls back to 0. Otherwise done() would still be true from the previous row and
    // run_pair could stop waiting before this client has finished.
    client = {};
    run_pair(server_credentials(server_id, c.server_rsa, c.server_gost_key, c.server_chain),
             client_credentials(client_id, c.client_ca));
    EXPECT_EQ(client.calls, 1);
    if (c.code == 0) {
      ASSERT_FALSE(client.error) << client.what();
      // Stops the test on a null link, since the next line dereferences it.
      ASSERT_TRUE(client.link);
      EXPECT_TRUE(client.link->is_open());
      // The stated ids of the id exchange, both ways.
      EXPECT_EQ(client.id, server_id);
      EXPECT_FALSE(server().error) << server().what();
      EXPECT_EQ(server().id, client_id);
      EXPECT_TRUE(server().link);
    } else {
      ASSERT_TRUE(client.error);
      EXPECT_EQ(client.what(), c.text);
      // code() is empty unless the exception is a boost system_error, so this guards the
      // dereferences below.
      ASSERT_TRUE(client.code());
      // Numeric values repeat between categories, so the value means something only together with
      // this check.
      EXPECT_EQ(client.code()->category(), zt::ssh::error_category());
      EXPECT_EQ(client.code()->value(), c.code);
      EXPECT_EQ(client.id, node_id_t());
      EXPECT_FALSE(client.link);
      // The server loses its peer and reports a failure of its own.
      EXPECT_TRUE(server().error);
      EXPECT_FALSE(server().link);
    }
    // Drops the client before the listener, so that neither end of this row is alive when the next
    // one resets `client` and starts its own pair.
    client_handshake = client_handshake_t();
    listener_.reset();
  }
}

// Without the id exchange the server's identity comes from its host key: the
// hash of its RSA key in "ssh-rsa" mode, of its leaf certificate otherwise.
TEST_F(client_handshake_test, identity_from_the_host_key_without_id_exchange) {
  struct case_t {
    const char* name;
    const char* client_ca;
    node_id_t expected;
  };
  // The server record below is the same for both rows and holds both keys, so only the client's
  // mode decides which one the id is made from. The chain file is sent, yet the expected id is
  // that of gost-node.crt alone.
  const case_t cases[] = {
      {"rsa mode", "", id_of_rsa_key("rsa.key")},
      {"certificate mode", "gost-ca.crt", id_of_certificate("gost-node.crt")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    client = {};
    // No own id: "publickey" with the RSA key instead of the id exchange.
    run_pair(server_credentials(server_id, "rsa.key", "gost-node.key", "gost-node-chain.crt"),
             client_credentials(node_id_t(), c.client_ca, "rsa-other.key"));
    ASSERT_FALSE(client.error) << client.what();
    EXPECT_EQ(client.id, c.expected);
    // The server's record does state server_id, so this shows that the stated id was not used.
    EXPECT_NE(client.id, server_id);
    EXPECT_EQ(server().id, id_of_rsa_key("rsa-other.key"));
    client_handshake = client_handshake_t();
    listener_.reset();
  }
}

// Asks the factory directly, with no socket and no turn of the loop. A null record has to give the
// same answer as a record without trusted certificates.
TEST_F(client_handshake_test, registry_offers_exactly_one_host_key_algorithm) {
  struct case_t {
    const char* name;
    std::shared_ptr<const client_credentials_t> record;
    std::string expected;
  };
  const case_t cases[] = {
      {"no record", nullptr, "ssh-rsa"},
      {"no trusted certificates", client_credentials(client_id, ""), "ssh-rsa"},
      {"trusted certificates", client_credentials(client_id, "gost-ca.crt"), gost_name},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = std::make_shared<node_id_t>();
    const client_handshake_t::credentials_getter_t getter = test::fixed(c.record);
    const auto factory = make_algo_factory(io, getter, id);
    // Compares the whole list, so an extra algorithm fails the test just as a missing one does.
    EXPECT_EQ(factory->hostkey_algos(), std::vector<std::string>{c.expected});
  }
}

// The getter is asked at construction and again for the first key exchange.
TEST_F(client_handshake_test, credentials_asked_at_construction_and_every_key_exchange) {
  test_listener_t listener(io, test::fixed(server_credentials(server_id, "rsa.key", "", "")));
  int calls = 0;
  const auto record = client_credentials(client_id, "");
  client_handshake = client_handshake_t(
      io,
      [&] {
        ++calls;
        return record;
      },
      test::connect_to(io, listener.endpoint()), client.recorder());
  // The loop has not been turned yet, so this first call was made inside the constructor.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(run_until(io, [&] { return client.done(); }));
  EXPECT_FALSE(client.error) << client.what();
  EXPECT_EQ(calls, 2);
}

// A trusted-certificate file that cannot be read fails that handshake only:
// another handshake running beside it links, and nothing leaves the event loop.
TEST_F(client_handshake_test, unreadable_ca_file_fails_only_its_handshake) {
  struct case_t {
    const char* name;
    std::string ca;
    int code;
    std::string text;
  };
  // The first two rows fail while the certificates are read, the third only when the server's
  // chain is checked. That third row also shows that non-empty bytes select certificate mode even
  // with no certificate in them: "ssh-rsa" mode against this GOST-only server would end in
  // no_common_kex.
  const case_t cases[] = {
      {"corrupt PEM body", "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n",
       zt::ssh::invalid_x509_certificate, "SSH handshake: Invalid X.509 certificate"},
      {"truncated certificate", test::read_bytes(pki_file("gost-ca.crt")).substr(0, 200) + "\n-----END CERTIFICATE-----\n",
       zt::ssh::invalid_x509_certificate, "SSH handshake: Invalid X.509 certificate"},
      // No certificate at all: an empty trust store that no chain leads to.
      {"no certificate at all", "just some text\n", zt::ssh::host_key_signature_mismatch,
       "SSH handshake: Host key signature mismatch"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    test_listener_t listener(io, test::fixed(server_credentials(server_id, "", "gost-node.key", "gost-node-chain.crt")));
    // Filled by hand because client_credentials() takes file names, while these rows supply the
    // bytes themselves.
    auto broken = std::make_shared<client_credentials_t>();
    broken->node_id = client_id;
    broken->ca_certificates = test::bytes(c.ca);
    // Both records are declared before the handshakes, so they are destroyed after them.
    handshake_outcome_t bad;
    handshake_outcome_t good;
    // The template argument is spelled out because Record cannot be deduced from a pointer to a
    // non-const record; with it given, the pointer converts to the const one.
    client_handshake_t bad_handshake(io, test::fixed<client_credentials_t>(broken),
                                     test::connect_to(io, listener.endpoint()), bad.recorder());
    client_handshake_t good_handshake(io, test::fixed(client_credentials(client_id, "gost-ca.crt")),
                                      test::connect_to(io, listener.endpoint()), good.recorder());
    ASSERT_TRUE(run_until(io, [&] { return bad.done() && good.done(); }));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.what(), c.text);
    ASSERT_TRUE(bad.code());
    EXPECT_EQ(bad.code()->category(), zt::ssh::error_category());
    EXPECT_EQ(bad.code()->value(), c.code) << bad.what();
    EXPECT_FALSE(good.error) << good.what();
    EXPECT_EQ(good.id, server_id);
  }
}

TEST_F(client_handshake_test, silent_server_is_dropped_at_the_deadline) {
  // No server handshake runs on `far`; it just stays open, so the deadline is what ends the
  // client's wait.
  auto [near, far] = test::tcp_pair(io);
  client_handshake = client_handshake_t(io, test::fixed(client_credentials(client_id, "")), std::move(near),
                                        client.recorder(), 200ms);
  ASSERT_TRUE(run_until(io, [&] { return client.done(); }));
  EXPECT_EQ(client.what(), "SSH handshake: Timed out after 200 ms");
  ASSERT_TRUE(client.code());
  EXPECT_EQ(*client.code(), boost::asio::error::timed_out);
  EXPECT_FALSE(client.link);
  // The connection is gone: the server's end reads the version line, then its end.
  std::string received;
  EXPECT_TRUE(test::reads_to_end(io, far, &received));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(received.rfind("SSH-2.0-", 0), 0u);
}

TEST_F(client_handshake_test, destroying_the_handle_drops_the_connection_without_done) {
  test_listener_t listener(io, test::fixed(server_credentials(server_id, "rsa.key", "", "")));
  client_handshake = client_handshake_t(io, test::fixed(client_credentials(client_id, "")),
                                        test::connect_to(io, listener.endpoint()), client.recorder());
  // Stops as soon as the connection is accepted, so that the client is let go while its handshake
  // is still under way.
  ASSERT_TRUE(run_until(io, [&] { return !listener.outcomes.empty(); }));
  client_handshake = client_handshake_t();
  ASSERT_TRUE(run_until(io, [&] { return listener.outcomes.front().done(); }));
  EXPECT_TRUE(listener.outcomes.front().error);
  // Checked after the loop has run on to the server's failure, which gave a late callback the
  // chance to show up.
  EXPECT_EQ(client.calls, 0);
}

// The owner may let go of the handshake inside done, on either outcome.
TEST_F(client_handshake_test, done_may_destroy_the_handshake) {
  // The server has only an RSA key, so the empty CA name ends in a link and "gost-ca.crt" in a
  // missing common algorithm: one pass for each outcome.
  for (const char* ca : {"", "gost-ca.crt"}) {
    SCOPED_TRACE(ca);
    test_listener_t listener(io, test::fixed(server_credentials(server_id, "rsa.key", "", "")));
    int calls = 0;
    client_handshake = client_handshake_t(io, test::fixed(client_credentials(client_id, ca)),
                                          test::connect_to(io, listener.endpoint()),
                                          [&](std::exception_ptr, node_id_t, std::unique_ptr<link_t>) {
                                            // Counts first, because the assignment may destroy the
                                            // handshake that holds this lambda and its captures.
                                            ++calls;
                                            client_handshake = client_handshake_t();
                                          });
    ASSERT_TRUE(run_until(io, [&] { return calls > 0; }));
    EXPECT_FALSE(client_handshake);
    // A stopped io_context runs nothing until it is restarted. The poll then runs whatever
    // handlers are ready without waiting, so a second done call left in the queue would raise the
    // count.
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace vx::link
