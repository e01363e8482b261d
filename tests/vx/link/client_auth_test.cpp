/*
 * Drives the client side of SSH user authentication against a server in the same process and
 * checks which methods it tries, in what order, and what it reports. Each run builds one event
 * loop, a log capture and a connected pair of transports, gives one end to a server and the other
 * to client_auth_t, then turns the loop until the outcome recorder has been called. Most tests use
 * a scripted server whose methods give fixed verdicts, so a single refusal or success can be
 * placed at a chosen step; one test uses the node's real server_auth_t. Verdicts are posted to the
 * loop, so nothing moves unless the test runs it.
 */
#include "vx/link/client_auth.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"
#include "vx/link/auth_test_util.hpp"   // tests/vx/link
#include "vx/link/id_exchange.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_test_util.hpp"   // tests/vx/link
#include "vx/link/server_auth.hpp"
#include "vx/link/transport_pair.hpp"  // tests/vx/link

namespace vx::link {
namespace {

namespace server = zt::ssh::userauth::server;
using test::method;

// A server method that answers with a fixed verdict after a turn of the loop.
class verdict_method_t final : public server::auth_method_t {
public:
  verdict_method_t(boost::asio::io_context& io, bool ok) : io_(io), ok_(ok) {}
  void start(delegate_t* delegate, const char*, std::size_t) override {
    // The handler holds only a weak pointer to the method's token. If the method is destroyed
    // before this turn comes, lock() yields null and the delegate, which may be gone too, is not
    // called.
    boost::asio::post(io_, [delegate, ok = ok_, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) delegate->auth_method_done(ok);
    });
  }
  // The verdict is fixed beforehand, so whatever else the client sends for this method has no
  // effect on it.
  void on_packet(const char*, std::size_t) override {}

private:
  boost::asio::io_context& io_;
  bool ok_;
  // Owned by the method alone, so it expires exactly when the method is destroyed. Copying this
  // shared pointer into a handler would defeat the check in start().
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

// Stands in for the decision whether a client's RSA key is trusted; ssh_rsa_t asks it through
// check(), whatever key it is shown.
class rsa_verdict_t final : public zt::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
  rsa_verdict_t(boost::asio::io_context& io, bool trusted) : io_(io), trusted_(trusted) {}
  void check(const zt::ssh::util::scoped_rsa_t&, zt::ssh::hostkey_signature_verifier::answer_t answer) override {
    // The answer is posted, not given inside check(), so the caller meets the asynchronous case.
    // The handler owns the answer and a copy of the verdict and captures no this, so it can run
    // after this object is gone. The null first argument means that no error occurred.
    boost::asio::post(io_, [answer = std::move(answer), trusted = trusted_] { answer(nullptr, trusted); });
  }

private:
  boost::asio::io_context& io_;
  bool trusted_;
};

// How the scripted server answers each method; an absent method is not offered.
struct server_script_t {
  // idx_accept and idx_zero_id run the real server_id_exchange_t, the latter with a zero id of its
  // own. idx_refuse and idx_silent_success only give a verdict, so after a silent success the
  // client has never been told an id.
  enum idx_t { no_idx, idx_accept, idx_refuse, idx_zero_id, idx_silent_success };
  enum key_t { no_publickey, publickey_accept, publickey_refuse };
  bool accept_none = false;
  idx_t idx = no_idx;
  key_t publickey = no_publickey;
};

// The SSH library's server authentication with a scripted policy; it
// records the method of every request that ended an attempt, in order. Its
// id exchange answers SUCCESS whatever the client promises, as a node that
// counts no keys does.
class scripted_server_t final : public server::auth_t::delegate_t {
public:
  // The methods are registered first and authentication starts last, since starting hands this
  // object over as the delegate that supplies them. Some factories capture this, so the server has
  // to stay where it was built.
  scripted_server_t(boost::asio::io_context& io, const server_script_t& script, test::transport_ptr transport)
      : io_(io), authentication_(io) {
    if (script.accept_none) {
      // Without this entry a "none" request fails, yet on_failure still records it, which is why
      // each expected list of methods begins with "none".
      methods_.add_method("none", "ssh-connection", [&io] { return std::make_unique<verdict_method_t>(io, true); });
    }
    switch (script.idx) {
      case server_script_t::no_idx: break;
      case server_script_t::idx_accept:
        methods_.add_method(method, "ssh-connection",
                            [&io, this] {
                              // The exchange writes what the client states into client_id and
                              // proves_key, which the tests read afterwards. Both keep their
                              // initial values if no exchange runs.
                              return std::make_unique<server_id_exchange_t>(io, own_id, &client_id, &proves_key);
                            });
        break;
      case server_script_t::idx_refuse:
        methods_.add_method(method, "ssh-connection", [&io] { return std::make_unique<verdict_method_t>(io, false); });
        break;
      case server_script_t::idx_zero_id:
        methods_.add_method(method, "ssh-connection",
                            [&io, this] { return std::make_unique<server_id_exchange_t>(io, node_id_t(), &client_id); });
        break;
      case server_script_t::idx_silent_success:
        methods_.add_method(method, "ssh-connection", [&io] { return std::make_unique<verdict_method_t>(io, true); });
        break;
    }
    if (script.publickey != server_script_t::no_publickey) {
      // Copied into a local so that the factory below captures a plain bool. The script is only a
      // reference, and in some tests it is a temporary that is gone before the first publickey
      // request arrives.
      const bool trusted = script.publickey == server_script_t::publickey_accept;
      auto algorithms = std::make_unique<server::publickey::algo_factory_impl_t>();
      algorithms->add_algo("ssh-rsa", [&io, trusted](const std::string&, const std::string&) {
        return std::make_unique<zt::ssh::hostkey_signature_verifier::ssh_rsa_t>(
            std::make_unique<rsa_verdict_t>(io, trusted));
      });
      server::add_publickey(methods_, io, std::move(algorithms), "ssh-connection");
    }
    authentication_.start(std::move(transport), this);
  }

  server::auth_method_factory_t& method_factory() override { return methods_; }
  bool reject_context_change(const server::auth_context_t&, const std::string&) override { return false; }
  void on_failure(const server::auth_context_t& context, bool, test::transport_ptr transport) override {
    tried.push_back(context.method);
    // A failed attempt hands the transport back; starting again on it lets the client go on to its
    // next method over the same connection. No attempts are counted here, so the client decides
    // when to stop.
    authentication_.start(std::move(transport), this);
  }
  // One successful method is enough, so an accepted id exchange completes the login even when the
  // client has promised a key.
  bool need_more_methods(const server::auth_context_t&) override { return false; }
  void on_success(const server::auth_context_t& context, test::transport_ptr transport) override {
    tried.push_back(context.method);
    // Kept as a member so that the transport lives as long as the server and does not end with
    // this call.
    transport_ = std::move(transport);
  }
  void on_error(const boost::system::error_code& error) override { errors.push_back(error); }

  // The id stated in the idx_accept exchange, and so the one that the table in order_of_methods
  // expects the client to report.
  node_id_t own_id{0x5EB7E501};
  node_id_t client_id;
  bool proves_key = false;
  std::vector<std::string> tried;
  std::vector<boost::system::error_code> errors;

private:
  boost::asio::io_context& io_;
  server::auth_t authentication_;
  server::auth_method_factory_impl_t methods_;
  test::transport_ptr transport_;
};

// Loads the file anew on each call, so the callers get separate objects holding the same key, and
// their fingerprints agree.
std::shared_ptr<vx::pki::x509::private_key_t> client_rsa_key() {
  return std::make_shared<vx::pki::x509::private_key_t>(test::pki_file("rsa.key"));
}

TEST(client_auth, order_of_methods) {
  using s = server_script_t;
  // Running out of methods belongs to no single attempt, so this text starts with "userauth: ",
  // while a failure inside one attempt has the method's name in front of it, as in "none userauth:
  // ".
  const std::string disconnect_14 = "userauth: " + zt::ssh::make_disconnect_error_code(14).message();
  // Each row gives a script, the client's credentials and the expected result. In "publickey after
  // a refused id exchange" the client has id 0x2A and a key: "none" fails, the id exchange is
  // refused, the key is accepted. The server thus records three methods, the error is empty, and
  // the reported id is 0 because only an id exchange states one.
  const struct {
    const char* what;
    server_script_t script;
    // Zero means that the client has no id to state; it then skips the id exchange even where the
    // server offers it.
    std::uint32_t own_id;
    bool key;
    std::vector<std::string> tried;  // as the server saw them
    std::string error;               // empty: success
    std::uint32_t reported_id;
  } cases[] = {
      {"none accepted", {true, s::idx_accept, s::publickey_accept}, 0x2A, true, {"none"}, "", 0},
      {"id exchange first", {false, s::idx_accept, s::publickey_accept}, 0x2A, true, {"none", method}, "", 0x5EB7E501},
      {"id exchange without a key", {false, s::idx_accept, s::publickey_accept}, 0x2A, false, {"none", method}, "",
       0x5EB7E501},
      {"publickey after a refused id exchange", {false, s::idx_refuse, s::publickey_accept}, 0x2A, true,
       {"none", method, "publickey"}, "", 0},
      {"no own id: publickey only", {false, s::idx_accept, s::publickey_accept}, 0, true, {"none", "publickey"}, "", 0},
      {"no own id and no key", {false, s::idx_accept, s::publickey_accept}, 0, false, {"none"}, disconnect_14, 0},
      {"refused id exchange, no publickey offered", {false, s::idx_refuse, s::no_publickey}, 0x2A, true,
       {"none", method}, disconnect_14, 0},
      {"refused id exchange, no key", {false, s::idx_refuse, s::publickey_accept}, 0x2A, false, {"none", method},
       disconnect_14, 0},
      {"publickey only", {false, s::no_idx, s::publickey_accept}, 0x2A, true, {"none", "publickey"}, "", 0},
      {"refused publickey", {false, s::no_idx, s::publickey_refuse}, 0x2A, true, {"none", "publickey"}, disconnect_14,
       0},
      {"nothing usable", {false, s::no_idx, s::no_publickey}, 0x2A, true, {"none"}, disconnect_14, 0},
      {"success without a stated id", {false, s::idx_silent_success, s::no_publickey}, 0x2A, false, {"none", method},
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    test::log_capture_t log;
    test::transport_pair_t pair(io);
    scripted_server_t server(io, c.script, std::move(pair.server));
    // Declared before the client, so that it outlives the client whose callback fills it.
    test::auth_outcome_t outcome;
    client_auth_t::credentials_t credentials{node_id_t(c.own_id), c.key ? client_rsa_key() : nullptr};
    client_auth_t client(io, std::move(credentials), std::move(pair.client), outcome.recorder());
    // The constructor must not report from inside itself; the result comes only once the loop
    // runs.
    EXPECT_EQ(outcome.calls, 0);
    ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
    // A request the server never completed would be missing here; give the
    // last one time to arrive.
    test::run_until(io, [&] { return server.tried.size() >= c.tried.size(); });
    // The wait above ends once enough requests have been seen, and its result is ignored, so this
    // comparison is what reports a missing, extra or misplaced method.
    EXPECT_EQ(server.tried, c.tried);
    EXPECT_EQ(outcome.what(), c.error);
    EXPECT_EQ(outcome.id, node_id_t(c.reported_id));
    // The transport comes back either way: after success to carry the link,
    // after running out of methods for the owner to close.
    EXPECT_TRUE(outcome.transport);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.code(), zt::ssh::make_disconnect_error_code(14));
      EXPECT_EQ(log.count("Auth (client): no more authentication methods available"), 1);
    }
    // A reported id is expected only where the id exchange succeeded, and only then has the server
    // learned the client's id and its promise.
    if (c.reported_id != 0) {
      EXPECT_EQ(server.client_id, node_id_t(c.own_id));
      // The key is promised where there is one; a server that counts no
      // keys links the client without it.
      EXPECT_EQ(server.proves_key, c.key);
    }
  }
}

// A refused id exchange followed by an accepted key takes the client through both its failure and
// its success lines in one run.
TEST(client_auth, log_lines) {
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair(io);
  scripted_server_t server(io, {false, server_script_t::idx_refuse, server_script_t::publickey_accept},
                           std::move(pair.server));
  test::auth_outcome_t outcome;
  client_auth_t client(io, {node_id_t(0x2A), client_rsa_key()}, std::move(pair.client), outcome.recorder());
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  // The offered methods are listed with publickey first although the script registers it second.
  // The id exchange is still listed after it was refused, but the client does not try it again.
  const std::vector<std::string> expected = {
      "Auth (client): none authentication failed; authentications that can continue: publickey," + method,
      "Auth (client): attempting to authenticate using id exchange",
      "Auth (client): id exchange authentication failed; authentications that can continue: publickey," + method,
      "Auth (client): attempting to authenticate using RSA key",
      "Auth (client): successfully authenticated with RSA key",
  };
  std::vector<std::string> lines;
  // The prefix leaves out lines from other sources. The full list is compared, so any added or
  // reordered client line fails the test.
  for (const auto& line : log.starting_with("Auth (client): ")) {
    EXPECT_EQ(line.level, vx::util::log_debug);
    lines.push_back(line.text);
  }
  EXPECT_EQ(lines, expected);
}

// A refusal lets the client move on to the next method, but a malformed reply ends authentication.
// Publickey would be accepted here, yet it is never tried, and the owner gets a protocol error and
// no transport.
TEST(client_auth, a_stated_id_of_zero_fails_the_id_exchange) {
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair(io);
  scripted_server_t server(io, {false, server_script_t::idx_zero_id, server_script_t::publickey_accept},
                           std::move(pair.server));
  test::auth_outcome_t outcome;
  client_auth_t client(io, {node_id_t(0x2A), client_rsa_key()}, std::move(pair.client), outcome.recorder());
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.code(), zt::ssh::make_error_code(zt::ssh::protocol_error));
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(outcome.what().rfind(method + " userauth: ", 0), 0u) << outcome.what();
  EXPECT_FALSE(outcome.id);
  EXPECT_FALSE(outcome.transport);
  // The server had sent its SUCCESS behind the reply; the client hung up all the same.
  EXPECT_EQ(server.tried, (std::vector<std::string>{"none", method}));
}

TEST(client_auth, against_the_node_server) {
  // The node server wants the key a client promises proved after the id
  // exchange: a client with one links under the id it stated, having proved
  // it; a client without one (a node that proves no key) promises none and
  // links on its stated id alone.
  struct case_t {
    const char* name;
    bool with_key;
  };
  for (const case_t& c : {case_t{"with a key", true}, case_t{"without a key", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    test::log_capture_t log;
    test::transport_pair_t pair(io);
    test::auth_outcome_t server_outcome;
    server_auth_t server(io, node_id_t(0xA11CE), std::move(pair.server), server_outcome.recorder());
    test::auth_outcome_t client_outcome;
    client_auth_t client(io, {node_id_t(0xB0B), c.with_key ? client_rsa_key() : nullptr}, std::move(pair.client),
                         client_outcome.recorder());
    // The two sides are awaited separately, since one may report while the other still has
    // messages to handle.
    ASSERT_TRUE(test::run_until(io, [&] { return client_outcome.calls; }));
    ASSERT_TRUE(test::run_until(io, [&] { return server_outcome.calls; }));
    EXPECT_EQ(log.count("Auth (server): user kolbe failed to authenticate using method none (4 attempts remain)"), 1);
    EXPECT_FALSE(client_outcome.error) << client_outcome.what();
    EXPECT_FALSE(server_outcome.error) << server_outcome.what();
    // Each side reports the id of the other: the client gets 0xA11CE and the server 0xB0B.
    EXPECT_EQ(client_outcome.id, node_id_t(0xA11CE));
    EXPECT_EQ(server_outcome.id, node_id_t(0xB0B));
    EXPECT_TRUE(client_outcome.transport);
    EXPECT_TRUE(server_outcome.transport);
    // With no key promised, the id exchange alone completes the login and the server has no
    // fingerprint to give.
    if (!c.with_key) {
      EXPECT_EQ(server.peer_key(), "");
      EXPECT_EQ(log.count("Auth (client): successfully authenticated using id exchange"), 1)
          << testing::PrintToString(log.texts());
      continue;
    }
    // With a key promised, the id exchange counts only as a partial success, and the RSA key must
    // follow before either side reports.
    EXPECT_EQ(log.count("Auth (client): id exchange authentication partially succeeded; authentications that can "
                        "continue: publickey," + method),
              1)
        << testing::PrintToString(log.texts());
    EXPECT_EQ(log.count("Auth (client): successfully authenticated with RSA key"), 1);
    EXPECT_EQ(server.peer_key(), key_fingerprint(*client_rsa_key()));
  }
}

TEST(client_auth, a_lost_connection_is_an_error_of_the_none_attempt) {
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair(io);
  test::auth_outcome_t outcome;
  client_auth_t client(io, {node_id_t(0x2A), nullptr}, std::move(pair.client), outcome.recorder());
  // The server's end goes before the loop has run, so the loss falls into the client's first
  // attempt. Unlike running out of methods, this returns no transport to the owner.
  pair.server.reset();
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_TRUE(outcome.code());
  EXPECT_EQ(outcome.what().rfind("none userauth: ", 0), 0u) << outcome.what();
  EXPECT_FALSE(outcome.transport);
}

TEST(client_auth, a_released_handle_reports_nothing) {
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair(io);
  scripted_server_t server(io, {true, server_script_t::no_idx, server_script_t::no_publickey}, std::move(pair.server));
  test::auth_outcome_t outcome;
  auto client = std::make_unique<client_auth_t>(io, client_auth_t::credentials_t{node_id_t(0x2A), nullptr},
                                                std::move(pair.client), outcome.recorder());
  // Stops in the gap between the logged success and the owner's callback, which comes in a later
  // turn. Releasing the client here must drop that pending report, and the poll below gives it the
  // chance to show up if it was not dropped.
  ASSERT_TRUE(test::run_until(io, [&] { return log.count("Auth (client): successfully authenticated using method none"); }));
  client.reset();
  test::poll(io);
  EXPECT_EQ(outcome.calls, 0);
}

}  // namespace
}  // namespace vx::link
