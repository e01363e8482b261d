/*
 * Drives the client side of SSH user authentication, mostly against a fake transport and finally
 * against the library's own server over TCP. The fixture passes a transport and a method to the
 * attempt; what it sends lands in the shared transport state, deliver feeds server messages back,
 * and a callback files the verdict in an outcome record. The transport goes in with the call and
 * comes back in the callback, except after an error. Signing, verifying and destroying a dropped
 * transport wait for a turn of the io_context, so tests poll before they check those.
 */
#include "ssh/userauth_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "ssh/userauth_client_methods.hpp"
#include "ssh/packet_test_util.hpp"  // tests/ssh
#include "ssh/transport_layer_creator.hpp"
#include "ssh/userauth_messages.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"

namespace zt::ssh::test {
namespace {

using userauth::client::auth_method_t;
using userauth::client::auth_t;
namespace method = userauth::client::auth_method;

// Holds what the completion callback reported. The other fields mean something only once calls is
// 1, because the default result, failed, is also a real verdict; a count of 2 would show an
// attempt that reported twice.
struct auth_outcome_t {
  int calls = 0;
  boost::system::error_code error;
  auth_t::auth_result_t result = auth_t::failed;
  std::set<std::string> can_continue;
  // Owns the transport the attempt gave back, null after an error. Resetting the record destroys
  // it unless it was moved out first.
  std::unique_ptr<transport::transport_layer_t> transport;
};

// A method the test steers through the delegate it was given.
class scripted_method_t final : public auth_method_t {
public:
  const std::string& name() const override { return name_; }
  // Runs inside authenticate, so delegate_ is usable as soon as that call returns. The bytes are
  // appended, not assigned, which keeps whatever the payload already holds.
  void write_request(delegate_t& delegate, std::string& payload) override {
    delegate_ = &delegate;
    payload += "method-bytes";
  }
  void on_packet(const char* data, std::size_t size) override { packets->emplace_back(data, size); }

  delegate_t* delegate_ = nullptr;
  // A test copies this pointer before it gives the method away, so the record stays readable even
  // when the attempt has destroyed the method.
  std::shared_ptr<std::vector<std::string>> packets = std::make_shared<std::vector<std::string>>();

private:
  std::string name_ = "scripted";
};

class userauth_client_test : public ::testing::Test {
protected:
  // Starts one attempt for "kolbe" on the given transport, or on a new fake bound to the current
  // state. A test that wants a clean record must therefore replace state before this call.
  void authenticate(std::unique_ptr<auth_method_t> m,
                    std::unique_ptr<transport::transport_layer_t> transport = nullptr) {
    if (!transport) transport = std::make_unique<fake_transport_layer_t>(state);
    // A returned transport passed in by the caller has already left the old record for the
    // parameter, so this reset cannot destroy it.
    outcome = auth_outcome_t();
    auth.authenticate(std::move(transport), std::move(m), "kolbe", "ssh-connection",
                      [this](const boost::system::error_code& error, auth_t::auth_result_t result,
                             std::set<std::string> can_continue, std::unique_ptr<transport::transport_layer_t> t) {
                        ++outcome.calls;
                        outcome.error = error;
                        outcome.result = result;
                        outcome.can_continue = std::move(can_continue);
                        outcome.transport = std::move(t);
                      });
  }
  void deliver(const std::string& payload) { fake_transport_layer_t::deliver(state, payload); }
  void poll() {
    // An io_context that has run out of work stays stopped, and poll would then return without
    // running the handlers posted since.
    io.restart();
    io.poll();
  }
  // Key 0 must be the one rsa_pem() gives by default, because tests compare its blob with what
  // this method sends.
  std::unique_ptr<method::publickey_t> publickey(int which = 0) {
    return std::make_unique<method::publickey_t>(signature_capable_hostkey::make_ssh_rsa(io, rsa_pem(1024, which)));
  }

  // Members are destroyed in reverse order: the outcome and any transport in it go first, then
  // auth, and the io_context they depend on last.
  boost::asio::io_context io;
  std::shared_ptr<fake_transport_layer_t::state_t> state = std::make_shared<fake_transport_layer_t::state_t>();
  auth_t auth{io};
  auth_outcome_t outcome;
};

// Whatever is in trailing follows a complete message, which is how a test makes a well-formed
// answer malformed by one byte.
std::string pk_ok(const std::string& algorithm, const std::string& blob, const std::string& trailing = "") {
  return userauth::build_pk_ok(algorithm, blob) + trailing;
}

TEST_F(userauth_client_test, none_request_and_failure_list) {
  authenticate(std::make_unique<method::none_t>());
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], userauth::build_request_header("kolbe", "ssh-connection", "none"));
  // The flag shares its index with the message in sent. The opening request is marked sensitive,
  // while the signed public key request in a later test is not.
  EXPECT_TRUE(state->sensitive[0]);
  EXPECT_EQ(state->requests, 1);
  EXPECT_EQ(state->delegate, &auth);
  deliver(userauth::build_failure({"publickey", "none"}, false));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.result, auth_t::failed);
  // Names arrive as a set, so the wire order, "publickey" before "none", is not kept.
  EXPECT_EQ(outcome.can_continue, (std::set<std::string>{"none", "publickey"}));
  EXPECT_TRUE(outcome.transport);
}

// Runs one "none" attempt for each row, feeding it the listed answers in order. A banner does not
// end the attempt: in "banner first" the callback still runs once, with the success that follows.
TEST_F(userauth_client_test, server_answers) {
  struct case_t {
    const char* name;
    std::vector<std::string> answers;
    bool error;
    auth_t::auth_result_t result;
    std::set<std::string> can_continue;
    std::string description;  // of the disconnect, when an error
  };
  // A partial success arrives as a FAILURE message with its flag set, so it is told from a plain
  // failure by the flag alone. Error rows keep the result failed and an empty name list, even
  // where the malformed message named "x".
  const std::vector<case_t> cases = {
      {"success", {userauth::build_success()}, false, auth_t::succeeded, {}, ""},
      {"partial", {userauth::build_failure({"x"}, true)}, false, auth_t::partially_succeeded, {"x"}, ""},
      {"empty list", {userauth::build_failure({}, false)}, false, auth_t::failed, {}, ""},
      {"banner first", {userauth::build_banner("Welcome"), userauth::build_success()}, false, auth_t::succeeded, {}, ""},
      {"success with a trailing byte", {userauth::build_success() + "x"}, true, auth_t::failed, {},
       "ssh-userauth: Invalid message format"},
      {"failure with a trailing byte", {userauth::build_failure({"x"}, false) + "x"}, true, auth_t::failed, {},
       "ssh-userauth: Invalid message format"},
      {"banner with a trailing byte", {userauth::build_banner("x") + "x"}, true, auth_t::failed, {},
       "ssh-userauth: Invalid message format"},
      {"other message for none", {pk_ok("ssh-rsa", "k")}, true, auth_t::failed, {}, "none auth: Unexpected message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state keeps the previous row's messages and disconnect out of this one. The auth
    // object is reused on purpose, since it must accept a new attempt after success, failure and
    // error alike.
    state = std::make_shared<fake_transport_layer_t::state_t>();
    authenticate(std::make_unique<method::none_t>());
    for (const std::string& answer : c.answers) deliver(answer);
    // In the error rows the dropped transport may be destroyed only in a later turn, so the
    // destroyed check needs this poll.
    poll();
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.can_continue, c.can_continue);
    if (c.error) {
      EXPECT_EQ(outcome.error, make_error_code(protocol_error));
      EXPECT_FALSE(outcome.transport);
      ASSERT_TRUE(state->disconnected);
      // Reason 2 is the SSH protocol error code, the wire counterpart of the protocol_error given
      // to the callback.
      EXPECT_EQ(state->disconnected->reason, 2u);
      EXPECT_EQ(state->disconnected->description, c.description);
      EXPECT_TRUE(state->destroyed);
    } else {
      EXPECT_FALSE(outcome.error);
      EXPECT_TRUE(outcome.transport);
      EXPECT_FALSE(state->disconnected);
    }
  }
}

// Follows the two-step public key exchange: a query without a signature, PK_OK from the server,
// then the same request with a signature added. The signature is checked with the library's
// verifier and not against fixed bytes.
TEST_F(userauth_client_test, publickey_query_then_signed_request) {
  const std::string blob = rsa_blob(rsa_pem());
  authenticate(publickey());
  util::out_payload_t query;
  // False says that no signature follows, so the server is only asked whether this key would do.
  query.put_bool(false);
  query.put_string("ssh-rsa");
  query.put_string(blob);
  EXPECT_EQ(state->sent[0], userauth::build_request_header("kolbe", "ssh-connection", "publickey") + query.str());

  deliver(pk_ok("ssh-rsa", blob));
  EXPECT_EQ(state->sent.size(), 1u) << "the signature arrives from the io_context";
  EXPECT_EQ(state->requests, 1) << "asked for the answer to the signed request";
  // Lets the signer finish; its completion sends the second request.
  poll();
  ASSERT_EQ(state->sent.size(), 2u);
  EXPECT_FALSE(state->sensitive[1]);

  // Reads the fields in wire order, so a missing or swapped field makes the reads after it fail
  // too. Message number 50 is USERAUTH_REQUEST, and the bool is now true because a signature ends
  // the payload.
  util::in_payload_t in(state->sent[1]);
  EXPECT_EQ(in.read_byte(), 50);
  EXPECT_EQ(in.read_string(), "kolbe");
  EXPECT_EQ(in.read_string(), "ssh-connection");
  EXPECT_EQ(in.read_string(), "publickey");
  EXPECT_TRUE(in.read_bool());
  EXPECT_EQ(in.read_string(), "ssh-rsa");
  EXPECT_EQ(in.read_string(), blob);
  const std::string signature = in.read_string();
  EXPECT_TRUE(in.empty());

  // The library's own verifier accepts the signature over the session id.
  auto verifier = make_rsa_verifier(io, std::make_shared<util::scoped_rsa_t>(load_rsa(rsa_pem())),
                                    std::make_shared<rsa_trust_t::state_t>());
  // Stays empty until the verifier calls back, so the comparison with true fails both for a
  // refusal and for a callback that never came.
  std::optional<bool> good;
  // The signed data is rebuilt from the values the client should have used. A different session
  // id, user, service, algorithm or key blob would make the check fail.
  verifier->verify(boost::asio::buffer(blob),
                   userauth::publickey_signed_data("the session id", "kolbe", "ssh-connection", "ssh-rsa", blob),
                   boost::asio::buffer(signature), [&](const exception_t*, bool ok) { good = ok; });
  poll();
  EXPECT_EQ(good, true);

  deliver(userauth::build_success());
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, auth_t::succeeded);
}

// A FAILURE to the query ends the attempt at once. The poll gives a signature started by mistake
// the chance to show up as a second message.
TEST_F(userauth_client_test, publickey_refused_query_makes_no_signature) {
  authenticate(publickey());
  deliver(userauth::build_failure({"publickey"}, false));
  poll();
  EXPECT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(outcome.result, auth_t::failed);
  EXPECT_TRUE(outcome.transport);
}

// PK_OK must repeat the algorithm and the key that were asked about and end there. Anything else
// is a protocol error, and the key signs nothing.
TEST_F(userauth_client_test, publickey_bad_answers) {
  const std::string blob = rsa_blob(rsa_pem());
  struct case_t {
    std::string answer;
    std::string description;
  };
  // The second row echoes a valid blob, but of another key. Byte 0x3d is message 61, which this
  // method does not expect. The last row has only two of the four length bytes, so reading fails
  // before the method's own check and the text lacks its "publickey auth" prefix.
  const std::vector<case_t> cases = {
      {pk_ok("ssh-dss", blob), "publickey auth: Invalid message format"},
      {pk_ok("ssh-rsa", rsa_blob(rsa_pem(1024, 1))), "publickey auth: Invalid message format"},
      {pk_ok("ssh-rsa", blob, "x"), "publickey auth: Invalid message format"},
      {std::string("\x3d", 1), "publickey auth: Unexpected message: 61"},
      {std::string("\x3c\0\0", 3), "Unexpected end of packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    state = std::make_shared<fake_transport_layer_t::state_t>();
    authenticate(publickey());
    deliver(c.answer);
    poll();
    EXPECT_EQ(state->sent.size(), 1u) << "no signed request";
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, make_error_code(protocol_error));
    ASSERT_TRUE(state->disconnected);
    EXPECT_EQ(state->disconnected->description, c.description);
  }
}

TEST_F(userauth_client_test, transport_error_ends_the_attempt_without_the_transport) {
  authenticate(std::make_unique<method::none_t>());
  // Plays the transport reporting that it is finished. The code must reach the callback unchanged,
  // with a null transport since it is of no further use.
  state->delegate->on_error(exception_t(make_disconnect_error_code(11), 11, "bye"));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, make_disconnect_error_code(11));
  EXPECT_EQ(outcome.result, auth_t::failed);
  EXPECT_FALSE(outcome.transport);
  EXPECT_FALSE(state->destroyed) << "the transport layer is the caller";
  // The transport is still on the call stack while it reports the error, so destroying it there
  // would pull it from under its own function. It has to wait for this turn.
  poll();
  EXPECT_TRUE(state->destroyed);
}

// Shows the contract between an attempt and its method: messages the attempt does not handle
// itself go to the method, which answers, asks for context or aborts through the delegate.
TEST_F(userauth_client_test, method_sees_other_messages_and_can_abort) {
  auto owned = std::make_unique<scripted_method_t>();
  // This raw pointer is good only while the attempt owns the method, so nothing reads it after
  // abort.
  scripted_method_t* m = owned.get();
  auto packets = m->packets;
  authenticate(std::move(owned));
  EXPECT_EQ(state->sent[0], userauth::build_request_header("kolbe", "ssh-connection", "scripted") + "method-bytes");
  // The literal is split because "a", "b" and "c" are hex digits and would otherwise be read as
  // part of the \x escape.
  deliver(std::string("\x3c" "abc", 4));
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0], std::string("\x3c" "abc", 4)) << "the whole message";
  EXPECT_EQ(state->requests, 1) << "the next packet is asked for after the method";
  EXPECT_EQ(m->delegate_->session_id(), "the session id");
  EXPECT_EQ(m->delegate_->user_name(), "kolbe");
  EXPECT_EQ(m->delegate_->service_name(), "ssh-connection");
  m->delegate_->send_packet("\x3dreply");
  EXPECT_EQ(state->sent.back(), "\x3dreply");
  // Aborting is not an error: the code stays clear, and the transport comes back ready for another
  // attempt.
  m->delegate_->abort();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, auth_t::aborted);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.transport);
}

TEST_F(userauth_client_test, method_failure_disconnects) {
  auto owned = std::make_unique<scripted_method_t>();
  scripted_method_t* m = owned.get();
  authenticate(std::move(owned));
  // One exception feeds both sides: its code goes to the callback, its reason and description go
  // to the server in the disconnect.
  m->delegate_->fail(exception_t(make_error_code(canceled), 13, "gave up"));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, make_error_code(canceled));
  EXPECT_EQ(outcome.result, auth_t::failed);
  EXPECT_FALSE(outcome.transport);
  ASSERT_TRUE(state->disconnected);
  EXPECT_EQ(state->disconnected->reason, 13u);
  EXPECT_EQ(state->disconnected->description, "gave up");
  poll();
  EXPECT_TRUE(state->destroyed);
}

// After a refusal the same connection can carry another method. The second attempt must install
// itself as delegate again and send its own request, making two messages in the one state.
TEST_F(userauth_client_test, next_attempt_on_the_returned_transport) {
  authenticate(std::make_unique<method::none_t>());
  deliver(userauth::build_failure({"publickey"}, false));
  authenticate(publickey(), std::move(outcome.transport));
  EXPECT_EQ(state->sent.size(), 2u);
  EXPECT_EQ(state->delegate, &auth);
  // SUCCESS arrives straight after the query, with no PK_OK before it, and is still accepted as
  // the verdict.
  deliver(userauth::build_success());
  EXPECT_EQ(outcome.result, auth_t::succeeded);
}

// Against the library's own server over loopback TCP: "none" learns the
// methods, a stranger's key is refused, the right key gets in, and a request
// after success goes unanswered.
class library_server_app_t final : public userauth::server::auth_t::delegate_t {
public:
  // Registers "publickey" as the sole method, with a verifier that trusts the key from rsa_pem().
  // The key is held in a shared pointer because the stored maker runs later, for requests yet to
  // come.
  library_server_app_t(boost::asio::io_context& io, userauth::server::auth_t& auth) : auth_(auth) {
    auto algos = std::make_unique<userauth::server::publickey::algo_factory_impl_t>();
    auto expected = std::make_shared<util::scoped_rsa_t>(load_rsa(rsa_pem()));
    algos->add_algo("ssh-rsa", [&io, expected](const std::string&, const std::string&) {
      return make_rsa_verifier(io, expected, std::make_shared<rsa_trust_t::state_t>());
    });
    userauth::server::add_publickey(methods_, io, std::move(algos), "ssh-connection");
  }
  userauth::server::auth_method_factory_impl_t& method_factory() override { return methods_; }
  bool reject_context_change(const userauth::server::auth_context_t&, const std::string&) override { return false; }
  // Starts again on the same transport from inside the callback, so the client can try another
  // method without reconnecting.
  void on_failure(const userauth::server::auth_context_t&, bool,
                  std::unique_ptr<transport::transport_layer_t> transport) override {
    ++failures;
    auth_.start(std::move(transport), this);
  }
  bool need_more_methods(const userauth::server::auth_context_t&) override { return false; }
  void on_success(const userauth::server::auth_context_t&,
                  std::unique_ptr<transport::transport_layer_t> transport) override {
    ++successes;
    this->transport = std::move(transport);
    // The delegate is set before a packet is requested, so the next message goes to the new
    // service and not to the finished authentication.
    this->transport->set_service_delegate(&next_service);
    this->transport->request_packet();
  }
  void on_error(const boost::system::error_code& error) override { errors.push_back(error); }

  int failures = 0;
  int successes = 0;
  std::vector<boost::system::error_code> errors;
  std::unique_ptr<transport::transport_layer_t> transport;
  recording_service_t next_service;

private:
  userauth::server::auth_t& auth_;
  userauth::server::auth_method_factory_impl_t methods_;
};

// Runs the whole exchange on one io_context: two handshakes, then three attempts on one
// connection. The server starts authentication from its handshake callback, while the client waits
// until its transport is there.
TEST(userauth_client_server, over_real_transports) {
  boost::asio::io_context io;
  transport::transport_layer_creator_t client_creator(io), server_creator(io);
  std::unique_ptr<transport::transport_layer_t> client_transport;
  userauth::server::auth_t server_auth(io);
  library_server_app_t app(io, server_auth);
  auto [a, b] = tcp_pair(io);
  client_creator.create_transport_layer(
      tap(std::move(a)), transport::role_t::client, client_factory(io, rsa_pem()),
      [&](const exception_t*, std::unique_ptr<transport::transport_layer_t> t) { client_transport = std::move(t); });
  server_creator.create_transport_layer(tap(std::move(b)), transport::role_t::server, server_factory(io, rsa_pem()),
                                        [&](const exception_t*, std::unique_ptr<transport::transport_layer_t> t) {
                                          if (t) server_auth.start(std::move(t), &app);
                                        });
  // Runs handlers until the condition holds or 30 seconds pass, so a stalled exchange fails the
  // test instead of hanging it. Each wait lasts at most 50 ms, after which condition and deadline
  // are looked at again.
  auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    return done();
  };
  ASSERT_TRUE(run_until([&] { return client_transport != nullptr; }));

  auth_t auth(io);
  auth_outcome_t outcome;
  // Moves client_transport into the attempt and lets the callback put it back, so each refused
  // attempt leaves the connection ready for the next. Here outcome.transport stays null.
  auto attempt = [&](std::unique_ptr<auth_method_t> m) {
    outcome = auth_outcome_t();
    auth.authenticate(std::move(client_transport), std::move(m), "kolbe", "ssh-connection",
                      [&](const boost::system::error_code& error, auth_t::auth_result_t result,
                          std::set<std::string> can_continue, std::unique_ptr<transport::transport_layer_t> t) {
                        ++outcome.calls;
                        outcome.error = error;
                        outcome.result = result;
                        outcome.can_continue = std::move(can_continue);
                        client_transport = std::move(t);
                      });
    return run_until([&] { return outcome.calls > 0; });
  };

  ASSERT_TRUE(attempt(std::make_unique<method::none_t>()));
  EXPECT_EQ(outcome.result, auth_t::failed);
  EXPECT_EQ(outcome.can_continue, (std::set<std::string>{"publickey"}));

  ASSERT_TRUE(attempt(std::make_unique<method::publickey_t>(signature_capable_hostkey::make_ssh_rsa(io, rsa_pem(1024, 1)))));
  EXPECT_EQ(outcome.result, auth_t::failed);
  // One failure came from "none" and one from the stranger's key.
  EXPECT_EQ(app.failures, 2);

  ASSERT_TRUE(attempt(std::make_unique<method::publickey_t>(signature_capable_hostkey::make_ssh_rsa(io, rsa_pem()))));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.result, auth_t::succeeded);
  EXPECT_EQ(app.successes, 1);
  ASSERT_TRUE(client_transport);

  // A late request is swallowed; the next service's first message passes.
  client_transport->send(userauth::build_request_header("kolbe", "ssh-connection", "none"));
  client_transport->send(std::string("\x5a" "open", 5));
  // The server handles messages in order, so once the second one has arrived the fate of the first
  // is settled too.
  ASSERT_TRUE(run_until([&] { return !app.next_service.packets.empty(); }));
  EXPECT_EQ(app.next_service.packets, (std::vector<std::string>{std::string("\x5a" "open", 5)}));
  EXPECT_TRUE(app.errors.empty());
}

}  // namespace
}  // namespace zt::ssh::test
