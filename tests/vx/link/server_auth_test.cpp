#include "vx/link/server_auth.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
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

// proves_key: as a node that proves its link key next; without it, as a
// node that proves none.
std::unique_ptr<zt::ssh::userauth::client::auth_method_t> id_exchange(std::uint32_t id, node_id_t* server_id,
                                                                      bool proves_key = false) {
  return std::make_unique<client_id_exchange_t>(node_id_t(id), server_id, proves_key);
}

// A signed "publickey" request whose signature is well formed and wrong.
std::string forged_publickey_request(boost::asio::io_context& io) {
  const std::string blob = zt::ssh::signature_capable_hostkey::ssh_rsa_t(io, rsa_key("rsa.key")).public_key();
  zt::ssh::util::out_payload_t signature;
  signature.put_string("ssh-rsa");
  signature.put_string(std::string(256, '\x42'));
  zt::ssh::util::out_payload_t out;
  out.put_bool(true);
  out.put_string("ssh-rsa");
  out.put_string(blob);
  out.put_string(signature.str());
  return out.str();
}

class server_auth_test : public ::testing::Test {
protected:
  void start_server(node_id_t own) {
    server = server_auth_t(io, own, std::move(pair.server), outcome.recorder());
  }

  // One attempt on the client's transport, run to its end.
  void attempt_with(std::unique_ptr<zt::ssh::userauth::client::auth_method_t> method, const std::string& user = "kolbe") {
    test::transport_ptr transport = attempt.transport ? std::move(attempt.transport) : std::move(pair.client);
    test::run_attempt(client, std::move(transport), std::move(method), attempt, user);
    ASSERT_TRUE(test::run_until(io, [&] { return attempt.done; }));
  }

  std::string failure_line(const std::string& user, const std::string& method, int remaining) {
    return "Auth (server): user " + user + " failed to authenticate using method " + method + " (" +
           std::to_string(remaining) + " attempts remain)";
  }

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

  // A stated id proves nothing: the server wants the key that was promised.
  node_id_t server_id;
  attempt_with(id_exchange(0x2A, &server_id, true));
  EXPECT_EQ(attempt.result, client_auth::partially_succeeded);
  EXPECT_EQ(attempt.can_continue, (std::set<std::string>{"publickey", method}));
  EXPECT_EQ(server_id, node_id_t(0x1234ABCD));
  EXPECT_EQ(outcome.calls, 0);

  attempt_with(publickey(io, "rsa-other.key"));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
  // The stated id stays the client's; the key is what it proved.
  EXPECT_EQ(outcome.id, node_id_t(0x2A));
  EXPECT_EQ(server.peer_key(), key_fingerprint(rsa_key("rsa-other.key").get()));
  EXPECT_TRUE(outcome.transport);

  const auto lines = log.starting_with("Auth (server): ");
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(log.texts());
  EXPECT_EQ(lines[0].text, failure_line("kolbe", "none", 4));
  EXPECT_EQ(lines[1].text, "Auth (server): user kolbe failed to authenticate using method " + method +
                               " (partial success)");
  EXPECT_EQ(lines[2].text, "Auth (server): user kolbe successfully authenticated using method publickey");
  EXPECT_EQ(lines[0].level, vx::util::log_debug);
  EXPECT_EQ(lines[2].level, vx::util::log_debug);
}

TEST_F(server_auth_test, an_id_exchange_that_promises_no_key_links_at_once) {
  // A node that proves no key: SUCCESS right after its id exchange, its
  // stated id its own, and no key proved.
  start_server(node_id_t(0x1234ABCD));
  attempt_with(none());
  node_id_t server_id;
  attempt_with(id_exchange(0x2A, &server_id));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  EXPECT_EQ(server_id, node_id_t(0x1234ABCD));
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
  EXPECT_EQ(outcome.id, node_id_t(0x2A));
  EXPECT_EQ(server.peer_key(), "");
  EXPECT_TRUE(outcome.transport);
  EXPECT_EQ(log.count("Auth (server): user kolbe successfully authenticated using method " + method), 1);
}

TEST_F(server_auth_test, five_failed_attempts_end_it) {
  start_server(node_id_t(0x1234ABCD));
  node_id_t ignored;
  struct step_t {
    std::function<std::unique_ptr<zt::ssh::userauth::client::auth_method_t>()> method;
    std::string user;
    std::string logged_method;
  };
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
    EXPECT_EQ(log.count(failure_line(step.user, step.logged_method, --remaining)), 1)
        << testing::PrintToString(log.texts());
  }
  EXPECT_EQ(log.count("Auth (server): invalid user name: root"), 1);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.what(), "Too many failed auth attempts");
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
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(server_auth_test, any_rsa_key_with_a_good_signature_is_accepted) {
  start_server(node_id_t(0x1234ABCD));
  attempt_with(publickey(io, "rsa-other.key"));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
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
  attempt_with(id_exchange(0x77, &server_id, true));
  EXPECT_EQ(attempt.result, client_auth::partially_succeeded);
  attempt_with(publickey(io, "rsa-other.key"));
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.id, node_id_t(0x77));
  EXPECT_EQ(server.peer_key(), key_fingerprint(rsa_key("rsa-other.key").get()));
}

// Asks about its key by "publickey" without a signature, and asks again at
// every PK_OK within the same attempt, up to `limit` times.
class query_flood_t final : public zt::ssh::userauth::client::auth_method_t {
public:
  query_flood_t(std::string blob, int limit) : blob_(std::move(blob)), limit_(limit) {}
  const std::string& name() const override {
    static const std::string publickey = "publickey";
    return publickey;
  }
  void write_request(delegate_t& delegate, std::string& payload) override {
    delegate_ = &delegate;
    payload += fields();
    ++sent;
  }
  void on_packet(const char*, std::size_t) override {
    ++answered;
    if (sent >= limit_) return;
    zt::ssh::util::out_payload_t request;
    request.put_byte(50);
    request.put_string("kolbe");
    request.put_string("ssh-connection");
    request.put_string("publickey");
    request.put_raw(fields());
    delegate_->send_packet(request.str());
    ++sent;
  }

  int sent = 0;
  int answered = 0;

private:
  std::string fields() const {
    zt::ssh::util::out_payload_t out;
    out.put_bool(false);
    out.put_string("ssh-rsa");
    out.put_string(blob_);
    return out.str();
  }

  std::string blob_;
  int limit_;
  delegate_t* delegate_ = nullptr;
};

TEST_F(server_auth_test, requests_that_never_fail_are_bounded_too) {
  // Answers that count as no failed attempt: an id exchange that promises a
  // key (partial success) and a question about a key (PK_OK). Repeated, they
  // end the authentication all the same.
  start_server(node_id_t(0x1234ABCD));
  int exchanges = 0;
  while (outcome.calls == 0 && exchanges < 10 * server_auth_t::max_requests) {
    node_id_t server_id;
    attempt_with(id_exchange(0x2A + static_cast<std::uint32_t>(exchanges), &server_id, true));
    ++exchanges;
    if (attempt.error) break;
    test::poll(io);
  }
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; })) << exchanges << " id exchanges";
  EXPECT_EQ(outcome.what(), "Too many failed auth attempts");
  EXPECT_LE(exchanges, server_auth_t::max_requests + server_auth_t::max_attempts);
  EXPECT_EQ(log.count("Auth (server): too many requests"), 1) << testing::PrintToString(log.texts());

  // Questions within one attempt: the first past the bound is answered FAILURE.
  boost::asio::io_context io2;
  test::transport_pair_t pair2{io2};
  test::auth_outcome_t outcome2;
  server_auth_t server2(io2, node_id_t(0x1234ABCD), std::move(pair2.server), outcome2.recorder());
  client_auth client2{io2};
  test::attempt_t attempt2;
  const std::string blob = zt::ssh::signature_capable_hostkey::ssh_rsa_t(io2, rsa_key("rsa.key")).public_key();
  auto flood = std::make_unique<query_flood_t>(blob, 10 * server_auth_t::max_requests);
  query_flood_t& queries = *flood;
  test::run_attempt(client2, std::move(pair2.client), std::move(flood), attempt2);
  ASSERT_TRUE(test::run_until(io2, [&] { return attempt2.done; })) << queries.sent << " questions";
  EXPECT_EQ(attempt2.result, client_auth::failed);
  EXPECT_EQ(queries.answered, server_auth_t::max_requests);
  EXPECT_EQ(outcome2.calls, 0);
}

// A real key pair whose public exponent has the given length: its
// signatures verify, at the cost that length gives the check.
zt::ssh::util::scoped_rsa_t key_with_exponent(int modulus_bits, int exponent_bits) {
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> context(BN_CTX_new(), BN_CTX_free);
  BIGNUM* p = BN_new();
  BIGNUM* q = BN_new();
  BN_generate_prime_ex(p, modulus_bits / 2, 0, nullptr, nullptr, nullptr);
  BN_generate_prime_ex(q, modulus_bits / 2, 0, nullptr, nullptr, nullptr);
  BIGNUM* n = BN_new();
  BN_mul(n, p, q, context.get());
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> phi(BN_new(), BN_free), p1(BN_dup(p), BN_free), q1(BN_dup(q), BN_free),
      divisor(BN_new(), BN_free);
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_mul(phi.get(), p1.get(), q1.get(), context.get());
  BIGNUM* e = BN_new();
  do {
    BN_rand(e, exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_gcd(divisor.get(), e, phi.get(), context.get());
  } while (!BN_is_one(divisor.get()));
  BIGNUM* d = BN_mod_inverse(nullptr, e, phi.get(), context.get());
  zt::ssh::util::scoped_rsa_t rsa(RSA_new(), zt::ssh::util::scoped_rsa_t::free_deleter);
  RSA_set0_key(rsa.get(), n, e, d);
  RSA_set0_factors(rsa.get(), p, q);
  return rsa;
}

TEST_F(server_auth_test, a_key_whose_check_costs_far_more_than_a_link_keys_is_refused) {
  // Its signature is good; a check with a 100-bit exponent is not made.
  start_server(node_id_t(0x1234ABCD));
  attempt_with(std::make_unique<zt::ssh::userauth::client::auth_method::publickey_t>(
      std::make_unique<zt::ssh::signature_capable_hostkey::ssh_rsa_t>(io, key_with_exponent(link_key_bits, 100))));
  EXPECT_FALSE(attempt.error) << attempt.error.message();
  EXPECT_EQ(attempt.result, client_auth::failed);
  EXPECT_EQ(log.count(failure_line("kolbe", "publickey", 4)), 1) << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count("Auth (server): refused a key outside the sizes peers may prove"), 1);
  // The same with a link key's exponent links.
  attempt_with(std::make_unique<zt::ssh::userauth::client::auth_method::publickey_t>(
      std::make_unique<zt::ssh::signature_capable_hostkey::ssh_rsa_t>(io, key_with_exponent(link_key_bits, 17))));
  EXPECT_EQ(attempt.result, client_auth::succeeded);
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_FALSE(outcome.error) << outcome.what();
}

TEST_F(server_auth_test, a_lost_connection_is_an_error) {
  start_server(node_id_t(0x1234ABCD));
  pair.client.reset();
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.calls == 1; }));
  EXPECT_TRUE(outcome.code());
  EXPECT_FALSE(outcome.id);
  EXPECT_FALSE(outcome.transport);
}

TEST_F(server_auth_test, a_released_handle_reports_nothing) {
  start_server(node_id_t(0x1234ABCD));
  test::run_attempt(client, std::move(pair.client), publickey(io, "rsa-other.key"), attempt);
  // The verdict is on its way: release the handle before it arrives.
  ASSERT_TRUE(test::run_until(io, [&] { return log.starting_with("Auth (server): user kolbe successfully").size() == 1; }));
  server = server_auth_t();
  test::run_until(io, [&] { return attempt.done; });
  EXPECT_EQ(outcome.calls, 0);
}

}  // namespace
}  // namespace vx::link
