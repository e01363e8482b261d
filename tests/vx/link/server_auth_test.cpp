/*
 * Runs server_auth_t against a real client over a connected transport pair, both on one
 * io_context. start_server gives the server its end; each attempt_with then plays one
 * authentication method to its end and leaves the client's transport in attempt for the next. What
 * the server finally reports lands in outcome, while refusals along the way show up in the
 * client's result and the captured log. Together the tests fix the limit of five failed attempts,
 * the rule that a stated id needs a proven key beside it, and where the reported id comes from.
 */
#include "vx/link/server_auth.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ssh/error.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/userauth_client_methods.hpp"
#include "vx/link/auth_test_util.hpp"   // tests/vx/link
#include "vx/link/id_exchange.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_test_util.hpp"   // tests/vx/link
#include "vx/link/transport_pair.hpp"  // tests/vx/link

namespace vx::link {
namespace {

using client_auth = zt::ssh::userauth::client::auth_t;
using test::method;

std::unique_ptr<zt::ssh::userauth::client::auth_method_t> none() {
  return std::make_unique<zt::ssh::userauth::client::auth_method::none_t>();
}

zt::ssh::util::scoped_rsa_t rsa_key(const std::string& name) {
  return zt::ssh::util::load_rsa_private_key(test::pki_file(name));
}

std::unique_ptr<zt::ssh::userauth::client::auth_method_t> publickey(boost::asio::io_context& io,
                                                                    const std::string& name) {
  return std::make_unique<zt::ssh::userauth::client::auth_method::publickey_t>(
      std::make_unique<zt::ssh::signature_capable_hostkey::ssh_rsa_t>(io, rsa_key(name)));
}

// server_id is filled in during the attempt with the id the server states, so it must outlive the
// attempt. It stays empty if the server refuses the method.
std::unique_ptr<zt::ssh::userauth::client::auth_method_t> id_exchange(std::uint32_t id, node_id_t* server_id) {
  return std::make_unique<client_id_exchange_t>(node_id_t(id), server_id);
}

// A signed "publickey" request whose signature is well formed and wrong.
std::string forged_publickey_request(boost::asio::io_context& io) {
  // The public key is the real one from rsa.key, so the request fails at the signature and not
  // while the key is parsed.
  const std::string blob = zt::ssh::signature_capable_hostkey::ssh_rsa_t(io, rsa_key("rsa.key")).public_key();
  zt::ssh::util::out_payload_t signature;
  signature.put_string("ssh-rsa");
  // 256 bytes is the length of a signature by a 2048-bit RSA key. The bytes sit in a nested
  // payload behind their own algorithm name, as SSH encodes signatures.
  signature.put_string(std::string(256, '\x42'));
  zt::ssh::util::out_payload_t out;
  // The leading true announces that a signature follows; with false the request would merely ask
  // whether the key is acceptable.
  out.put_bool(true);
  out.put_string("ssh-rsa");
  out.put_string(blob);
  out.put_string(signature.str());
  return out.str();
}

class server_auth_test : public ::testing::Test {
protected:
  // Moves the server's end out of pair, so a test can call this once. An empty own id turns the id
  // exchange off.
  void start_server(node_id_t own) {
    server = server_auth_t(io, own, std::move(pair.server), outcome.recorder());
  }

  // One attempt on the client's transport, run to its end.
  void attempt_with(std::unique_ptr<zt::ssh::userauth::client::auth_method_t> method, const std::string& user = "kolbe") {
    // The first attempt takes the client's end from pair; later ones take back the transport that
    // the previous attempt left behind. The parameter method hides the constant test::method
    // inside this function.
    test::transport_ptr transport = attempt.transport ? std::move(attempt.transport) : std::move(pair.client);
    test::run_attempt(client, std::move(transport), std::move(method), attempt, user);
    // A failing ASSERT returns from this helper only, and the calling test goes on, so its own
    // checks must cope with an unfinished attempt.
    ASSERT_TRUE(test::run_until(io, [&] { return attempt.done; }));
  }

  // remaining is the count after the failure: the first failed attempt of five is logged with 4.
  std::string failure_line(const std::string& user, const std::string& method, int remaining) {
    return "Auth (server): user " + user + " failed to authenticate using method " + method + " (" +
           std::to_string(remaining) + " attempts remain)";
  }

  // Members are destroyed in reverse order, so io comes first in order to outlive the transports,
  // client and server that run on it.
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair{io};
  client_auth client{io};
  server_auth_t server;
  test::auth_outcome_t outcome;
  test::attempt_t attempt;
};

TEST_F(server_auth_test, none_then_id_exchange_then_the_key) {
  start_server(node_id_t(0x1234ABCD));
  attempt_with(none());
  EXPECT_EQ(attempt.result, client_auth::failed);
  EXPECT_EQ(attempt.can_continue, (std::set<std::string>{"publickey", method}));

  // A stated id proves nothing: the server wants a key as well.
  node_id_t server_id;
  attempt_with(id_exchange(0x2A, &server_id));
  EXPECT_EQ(attempt.result, client_auth::partially_succeeded);
  EXPECT_EQ(attempt.can_continue, (std::set<std::string>{"publickey", method}));
  EXPECT_EQ(server_id, node_id_t(0x1234ABCD));
  // Partial success is not an outcome: the server reports nothing until a key has been proved.
  EXPECT_EQ(outcome.calls, 0);

  attempt_with(publickey(io, "rsa-other.key"));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  // The client's success and the server's report arrive separately, so the loop runs on until the
  // report is there.
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
  // The stated id stays the client's; the key is what it proved.
  EXPECT_EQ(outcome.id, node_id_t(0x2A));
  EXPECT_EQ(server.peer_key(), key_fingerprint(rsa_key("rsa-other.key").get()));
  EXPECT_TRUE(outcome.transport);

  const auto lines = log.starting_with("Auth (server): ");
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(log.texts());
  // One failure out of five leaves 4. The partial success after it is logged without a count.
  EXPECT_EQ(lines[0].text, failure_line("kolbe", "none", 4));
  EXPECT_EQ(lines[1].text, "Auth (server): user kolbe failed to authenticate using method " + method +
                               " (partial success)");
  EXPECT_EQ(lines[2].text, "Auth (server): user kolbe successfully authenticated using method publickey");
  EXPECT_EQ(lines[0].level, vx::util::log_debug);
  EXPECT_EQ(lines[2].level, vx::util::log_debug);
}

TEST_F(server_auth_test, five_failed_attempts_end_it) {
  start_server(node_id_t(0x1234ABCD));
  node_id_t ignored;
  struct step_t {
    // A factory rather than a ready method, because the attempt consumes the method object and
    // each is built just before it is used.
    std::function<std::unique_ptr<zt::ssh::userauth::client::auth_method_t>()> method;
    std::string user;
    std::string logged_method;
  };
  // Five different refusals: no method, a method the server does not offer, an id of 0, a good id
  // under the wrong user, and a good key under the wrong user. Each costs one attempt, so mixing
  // methods does not stretch the limit.
  const step_t steps[] = {
      {[] { return none(); }, "kolbe", "none"},
      {[] { return std::make_unique<test::raw_method_t>("password", std::string(5, '\0')); }, "kolbe", "password"},
      {[&] { return id_exchange(0, &ignored); }, "kolbe", method},
      {[&] { return id_exchange(0x2A, &ignored); }, "root", method},
      {[&] { return publickey(io, "rsa.key"); }, "root", "publickey"},
  };
  int remaining = 5;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.logged_method);
    EXPECT_EQ(outcome.calls, 0);
    attempt_with(step.method(), step.user);
    EXPECT_FALSE(attempt.error) << attempt.error.message();
    EXPECT_EQ(attempt.result, client_auth::failed);
    // EXPECT_EQ evaluates each argument once, so remaining runs 4, 3, 2, 1, 0 over the steps. The
    // count makes each line unique, hence exactly one match.
    EXPECT_EQ(log.count(failure_line(step.user, step.logged_method, --remaining)), 1)
        << testing::PrintToString(log.texts());
  }
  // Two steps use root, yet one line is expected: the publickey refusal writes it, the id exchange
  // refusal does not.
  EXPECT_EQ(log.count("Auth (server): invalid user name: root"), 1);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.what(), "Too many failed auth attempts");
  // Running out of attempts carries a text but no error code, unlike a lost connection, which has
  // one.
  EXPECT_FALSE(outcome.code());
  EXPECT_FALSE(outcome.id);
  EXPECT_FALSE(outcome.transport);

  // The server has hung up: the client's next attempt ends with an error.
  attempt_with(none());
  EXPECT_TRUE(attempt.error);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(server_auth_test, a_bad_signature_is_a_failed_attempt) {
  start_server(node_id_t(0x1234ABCD));
  attempt_with(std::make_unique<test::raw_method_t>("publickey", forged_publickey_request(io)));
  EXPECT_FALSE(attempt.error) << attempt.error.message();
  EXPECT_EQ(attempt.result, client_auth::failed);
  EXPECT_EQ(log.count(failure_line("kolbe", "publickey", 4)), 1) << testing::PrintToString(log.texts());
  // One bad signature leaves the session open with 4 attempts, so nothing is reported yet.
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(server_auth_test, any_rsa_key_with_a_good_signature_is_accepted) {
  start_server(node_id_t(0x1234ABCD));
  attempt_with(publickey(io, "rsa-other.key"));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
  // No id was exchanged here, so the reported id is derived from the proven key itself.
  EXPECT_EQ(outcome.id, node_id_t(rsa_key("rsa-other.key").get()));
  EXPECT_EQ(server.peer_key(), key_fingerprint(rsa_key("rsa-other.key").get()));
  EXPECT_TRUE(outcome.transport);
  EXPECT_EQ(log.count("Auth (server): user kolbe successfully authenticated using method publickey"), 1);
}

TEST_F(server_auth_test, publickey_for_another_user_is_refused_before_any_signature) {
  start_server(node_id_t(0x1234ABCD));
  attempt_with(publickey(io, "rsa.key"), "admin");
  EXPECT_EQ(attempt.result, client_auth::failed);
  EXPECT_EQ(log.count("Auth (server): invalid user name: admin"), 1);
  EXPECT_EQ(log.count(failure_line("admin", "publickey", 4)), 1) << testing::PrintToString(log.texts());
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(server_auth_test, without_an_own_id_there_is_no_id_exchange) {
  start_server(node_id_t());
  attempt_with(none());
  EXPECT_EQ(attempt.can_continue, (std::set<std::string>{"publickey"}));
  node_id_t server_id;
  attempt_with(id_exchange(0x2A, &server_id));
  EXPECT_EQ(attempt.result, client_auth::failed);
  EXPECT_FALSE(server_id);
  // Both refusals count: "none" leaves 4, the id exchange that is not on offer leaves 3. The
  // session still accepts a key afterwards.
  EXPECT_EQ(log.count(failure_line("kolbe", method, 3)), 1) << testing::PrintToString(log.texts());
  attempt_with(publickey(io, "rsa.key"));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.id, node_id_t(rsa_key("rsa.key").get()));
}

TEST_F(server_auth_test, a_key_whose_signature_fails_is_not_proved) {
  start_server(node_id_t(0x1234ABCD));
  // The forged request reaches the signature check with rsa.key; the id
  // exchange after it still wants a key, and the one proved is rsa-other.key.
  attempt_with(std::make_unique<test::raw_method_t>("publickey", forged_publickey_request(io)));
  node_id_t server_id;
  attempt_with(id_exchange(0x77, &server_id));
  // A success here would mean that the forged request had counted as proof of a key.
  EXPECT_EQ(attempt.result, client_auth::partially_succeeded);
  attempt_with(publickey(io, "rsa-other.key"));
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.id, node_id_t(0x77));
  EXPECT_EQ(server.peer_key(), key_fingerprint(rsa_key("rsa-other.key").get()));
}

TEST_F(server_auth_test, a_lost_connection_is_an_error) {
  start_server(node_id_t(0x1234ABCD));
  // Destroying the client's end closes the connection before any request was made.
  pair.client.reset();
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_TRUE(outcome.code());
  EXPECT_FALSE(outcome.id);
  EXPECT_FALSE(outcome.transport);
}

TEST_F(server_auth_test, a_released_handle_reports_nothing) {
  start_server(node_id_t(0x1234ABCD));
  // Calls run_attempt directly because attempt_with would run the loop until the attempt is done,
  // past the moment this test needs.
  test::run_attempt(client, std::move(pair.client), publickey(io, "rsa-other.key"), attempt);
  // The verdict is on its way: release the handle before it arrives.
  ASSERT_TRUE(test::run_until(io, [&] { return log.starting_with("Auth (server): user kolbe successfully").size() == 1; }));
  server = server_auth_t();
  // The result is ignored on purpose: whether the client still gets its answer is open. The call
  // gives a stray report the chance to arrive before calls is checked.
  test::run_until(io, [&] { return attempt.done; });
  EXPECT_EQ(outcome.calls, 0);
}

}  // namespace
}  // namespace vx::link
