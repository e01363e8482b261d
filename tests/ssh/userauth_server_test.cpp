/*
 * Drives the server side of SSH user authentication through a fake transport, with a scripted
 * method or the real public key method behind it. A request picks a method from the application's
 * factory; the method's verdict goes to the client as SUCCESS or FAILURE, and the application gets
 * the transport back to go on or start again. Errors disconnect or end the attempt without
 * returning it. The fixture's shared records outlive methods and transports, so tests can look at
 * them afterwards. Work that is finished later, such as signature checks and some destruction,
 * needs a poll first.
 */
#include "ssh/userauth_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/log_capture.hpp"         // tests/ssh
#include "ssh/out_payload.hpp"
#include "ssh/publickey_accept_all.hpp"  // tests/ssh
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "ssh/userauth_messages.hpp"
#include "ssh/userauth_server_publickey.hpp"

namespace zt::ssh::test {
namespace {

using userauth::server::add_publickey;
using userauth::server::auth_context_t;
using userauth::server::auth_method_factory_impl_t;
using userauth::server::auth_method_t;
using userauth::server::auth_t;
namespace publickey = userauth::server::publickey;

// What a scripted method saw; shared so it survives the method.
struct method_log_t {
  std::vector<std::string> calls;  // "start:" or "packet:" followed by the bytes
  auth_method_t::delegate_t* delegate = nullptr;
  int destroyed = 0;
};

class scripted_method_t final : public auth_method_t {
public:
  explicit scripted_method_t(std::shared_ptr<method_log_t> log) : log_(std::move(log)) {}
  // Counting here lets a test see exactly when the server lets go of a method.
  ~scripted_method_t() override { ++log_->destroyed; }
  // Gets only the bytes after the request header, so a request ending in "one" is logged as
  // "start:one". No verdict is given here; the test does that later through the saved delegate.
  void start(delegate_t* delegate, const char* data, std::size_t size) override {
    log_->delegate = delegate;
    log_->calls.push_back("start:" + std::string(data, size));
  }
  void on_packet(const char* data, std::size_t size) override {
    log_->calls.push_back("packet:" + std::string(data, size));
  }

private:
  std::shared_ptr<method_log_t> log_;
};

// The application: policy answers the test sets, and what ended each attempt.
class app_t final : public auth_t::delegate_t {
public:
  auth_method_factory_impl_t& method_factory() override { return methods; }
  // Writes down both names before answering, so a test can check that the question was asked and
  // about whom.
  bool reject_context_change(const auth_context_t& current, const std::string& new_user) override {
    context_changes.push_back(current.user + "->" + new_user);
    return reject;
  }
  void on_failure(const auth_context_t& context, bool partial_success,
                  std::unique_ptr<transport::transport_layer_t> transport) override {
    ended.push_back(std::string("failure ") + (partial_success ? "partial " : "") + context.method);
    // The parameter has the same name as the member, hence this->. Keeping the transport lets
    // restart begin another attempt on it.
    this->transport = std::move(transport);
  }
  bool need_more_methods(const auth_context_t&) override { return more; }
  void on_success(const auth_context_t& context, std::unique_ptr<transport::transport_layer_t> transport) override {
    ended.push_back("success " + context.user + " " + context.method);
    this->transport = std::move(transport);
  }
  void on_error(const boost::system::error_code& error) override {
    ended.push_back("error");
    this->error = error;
  }

  auth_method_factory_impl_t methods;
  bool reject = false;
  bool more = false;
  std::vector<std::string> context_changes;
  std::vector<std::string> ended;
  std::unique_ptr<transport::transport_layer_t> transport;
  boost::system::error_code error;
};

std::string request(const std::string& user, const std::string& method, const std::string& rest = "",
                    const std::string& service = "ssh-connection") {
  return userauth::build_request_header(user, service, method) + rest;
}

// Builds the part of a public key request that follows the header. The signature is written only
// when the flag is true, as a query must end after the blob.
std::string publickey_fields(bool has_signature, const std::string& algorithm, const std::string& blob,
                             const std::string& signature = "") {
  util::out_payload_t out;
  out.put_bool(has_signature);
  out.put_string(algorithm);
  out.put_string(blob);
  if (has_signature) out.put_string(signature);
  return out.str();
}

class userauth_server_test : public ::testing::Test {
protected:
  void start() { auth.start(std::make_unique<fake_transport_layer_t>(state), &app); }
  // Goes on with the transport that the last failure handed back, so it may be called only after
  // an attempt has ended that way.
  void restart() { auth.start(std::move(app.transport), &app); }
  void deliver(const std::string& payload) { fake_transport_layer_t::deliver(state, payload); }
  void poll() {
    io.restart();
    io.poll();
  }
  void add_scripted(const std::string& name) {
    // The maker holds its own reference to the log, so successive methods write into one record
    // and destroyed adds up across them.
    app.methods.add_method(name, "ssh-connection", [log = method_log] { return std::make_unique<scripted_method_t>(log); });
  }
  // "publickey" for "ssh-rsa" keys, trusting only the expected key.
  void add_rsa_publickey(const std::string& trusted_pem = rsa_pem()) {
    auto algos = std::make_unique<publickey::algo_factory_impl_t>();
    auto expected = std::make_shared<util::scoped_rsa_t>(load_rsa(trusted_pem));
    algos->add_algo("ssh-rsa", [this, expected](const std::string& user, const std::string& service) {
      // Notes the arguments whenever a verifier is made, which shows that the user and service of
      // the request reach the maker.
      verifier_users.push_back(user + "/" + service);
      return make_rsa_verifier(io, expected, trust);
    });
    add_publickey(app.methods, io, std::move(algos), "ssh-connection");
  }
  // The signed request a client with this key sends.
  std::string signed_request(const std::string& pem, const std::string& user = "kolbe") {
    // Signs as a real client would and returns the finished request. It polls the io_context to
    // get the signature, so pending server work would run as well; tests therefore build requests
    // before delivering them.
    auto key = signature_capable_hostkey::make_ssh_rsa(io, pem);
    std::string signature;
    key->sign(userauth::publickey_signed_data("the session id", user, "ssh-connection", "ssh-rsa", key->public_key()),
              [&](const exception_t*, std::string blob) { signature = std::move(blob); });
    poll();
    return request(user, "publickey", publickey_fields(true, "ssh-rsa", key->public_key(), signature));
  }

  boost::asio::io_context io;
  std::shared_ptr<fake_transport_layer_t::state_t> state = std::make_shared<fake_transport_layer_t::state_t>();
  std::shared_ptr<method_log_t> method_log = std::make_shared<method_log_t>();
  std::shared_ptr<rsa_trust_t::state_t> trust = std::make_shared<rsa_trust_t::state_t>();
  std::vector<std::string> verifier_users;
  app_t app;
  // Declared last and so destroyed first, while the application and records it may still refer to
  // exist.
  auth_t auth{io};
};

// Pins the lookup rules: for one name and service the first registration wins, a listed method
// wins over an unlisted one, and an unknown pair gives null.
TEST(auth_method_factory_impl, tables) {
  auth_method_factory_impl_t methods;
  std::vector<std::string> made;
  auto maker = [&](std::string tag) {
    // The tag is captured by copy because maker's parameter is gone when the returned function
    // runs.
    return [&made, tag]() -> std::unique_ptr<auth_method_t> {
      made.push_back(tag);
      return std::make_unique<scripted_method_t>(std::make_shared<method_log_t>());
    };
  };
  methods.add_method("publickey", "ssh-connection", maker("first"));
  methods.add_method("publickey", "ssh-connection", maker("second"));
  methods.add_method("keyboard", "ssh-connection", maker("k"));
  methods.add_method("publickey", "other", maker("other"));
  methods.add_unlisted_method("secret", "ssh-connection", maker("secret"));
  methods.add_unlisted_method("keyboard", "ssh-connection", maker("hidden keyboard"));

  // "publickey" appears twice because it is registered for two services; the repeated registration
  // for "ssh-connection" adds nothing. "secret" can be created but is not announced.
  EXPECT_EQ(methods.method_names(), (std::vector<std::string>{"keyboard", "publickey", "publickey"}));
  EXPECT_TRUE(methods.create("publickey", "ssh-connection"));
  EXPECT_TRUE(methods.create("secret", "ssh-connection"));
  EXPECT_TRUE(methods.create("keyboard", "ssh-connection"));
  EXPECT_FALSE(methods.create("none", "ssh-connection"));
  EXPECT_FALSE(methods.create("secret", "other"));
  // Only successful lookups ran a maker, and neither "second" nor "hidden keyboard" was reached.
  EXPECT_EQ(made, (std::vector<std::string>{"first", "secret", "k"}));
}

// A client sends "none" to learn what it may use. With no such method registered, the refusal
// carries the list, and the attempt ends like any other failure.
TEST_F(userauth_server_test, unregistered_none_lists_the_methods) {
  add_rsa_publickey();
  start();
  EXPECT_EQ(state->requests, 1);
  EXPECT_EQ(state->delegate, &auth);
  deliver(request("kolbe", "none"));
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], userauth::build_failure({"publickey"}, false));
  EXPECT_EQ(app.ended, (std::vector<std::string>{"failure none"}));
  ASSERT_TRUE(app.transport);
  restart();
  // Starting again asks for the client's next request, as the packet asked for earlier was used up
  // by the delivery.
  EXPECT_EQ(state->requests, 1);
}

TEST_F(userauth_server_test, the_clients_names_reach_the_log_escaped) {
  log_capture_t log(log_auth, 2);
  add_rsa_publickey();
  start();
  // Clients choose these names freely. Written raw, the line break would start what looks like a
  // separate log entry, so control bytes must come out as text such as \x0D.
  deliver(request("kolbe\r\nAuth (server): forged", "none\x1b"));
  EXPECT_TRUE(log.has("Auth (server): received SSH_MSG_USERAUTH_REQUEST (user=kolbe\\x0D\\x0AAuth (server): forged, "
                      "service=ssh-connection, auth_method=none\\x1B, +0 method-specific bytes)"))
      << testing::PrintToString(log.lines);
  EXPECT_TRUE(log.has("Auth (server): method 'none\\x1B' is not allowed"));
}

// A repeated request with the same user, service and method continues the running method instead
// of replacing it.
TEST_F(userauth_server_test, same_context_goes_to_the_running_method) {
  add_scripted("scripted");
  start();
  deliver(request("kolbe", "scripted", "one"));
  // The server does not ask for more by itself while a method runs; the method does so when it is
  // ready for a message.
  method_log->delegate->request_packet();
  deliver(request("kolbe", "scripted", "two"));
  method_log->delegate->request_packet();
  deliver(std::string("\x3d" "body", 5));
  // The method never sees the framing: a repeated request loses its header, and message 0x3d loses
  // its type byte, leaving "body".
  EXPECT_EQ(method_log->calls, (std::vector<std::string>{"start:one", "packet:two", "packet:body"}));
  EXPECT_EQ(method_log->delegate->user_name(), "kolbe");
  EXPECT_EQ(method_log->delegate->service_name(), "ssh-connection");
  EXPECT_EQ(method_log->delegate->session_id(), "the session id");
  EXPECT_TRUE(app.ended.empty());
}

// With the application's consent, a new user name drops the running method and starts a new one,
// so no progress made for "kolbe" carries over to "other".
TEST_F(userauth_server_test, context_change_with_the_application_allowing_it) {
  add_scripted("scripted");
  start();
  deliver(request("kolbe", "scripted", "one"));
  method_log->delegate->request_packet();
  deliver(request("other", "scripted", "two"));
  EXPECT_EQ(app.context_changes, (std::vector<std::string>{"kolbe->other"}));
  // No poll is needed here, since the method is not on the call stack when the new request
  // arrives.
  EXPECT_EQ(method_log->destroyed, 1);
  EXPECT_EQ(method_log->calls, (std::vector<std::string>{"start:one", "start:two"}));
  EXPECT_EQ(method_log->delegate->user_name(), "other");
  EXPECT_TRUE(app.ended.empty());
}

// A refused change ends the attempt: the old method is destroyed, the new request starts none, and
// the client gets an ordinary FAILURE that lists the methods.
TEST_F(userauth_server_test, context_change_refused_by_the_application) {
  add_scripted("scripted");
  app.reject = true;
  start();
  deliver(request("kolbe", "scripted", "one"));
  method_log->delegate->request_packet();
  deliver(request("other", "scripted", "two"));
  EXPECT_EQ(method_log->destroyed, 1);
  EXPECT_EQ(method_log->calls, (std::vector<std::string>{"start:one"}));
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], userauth::build_failure({"scripted"}, false));
  EXPECT_EQ(app.ended, (std::vector<std::string>{"failure scripted"}));
  // The next attempt starts a method afresh, whatever the context.
  restart();
  deliver(request("kolbe", "scripted", "three"));
  EXPECT_EQ(method_log->calls.back(), "start:three");
}

// Maps a method's verdict and the application's wish for more onto the answer. A good verdict with
// more needed goes out as FAILURE with the partial flag, and only the good verdict with nothing
// more needed as SUCCESS.
TEST_F(userauth_server_test, method_verdicts) {
  struct case_t {
    bool ok;
    bool more;
    std::string answer;
    std::string ended;
  };
  const std::vector<case_t> cases = {
      {true, false, userauth::build_success(), "success kolbe scripted"},
      {true, true, userauth::build_failure({"scripted"}, true), "failure partial scripted"},
      {false, false, userauth::build_failure({"scripted"}, false), "failure scripted"},
  };
  add_scripted("scripted");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended);
    state = std::make_shared<fake_transport_layer_t::state_t>();
    app.ended.clear();
    app.more = c.more;
    start();
    deliver(request("kolbe", "scripted"));
    // The log is shared by all rows, so the destructor count is compared with its value just
    // before the verdict.
    const int destroyed = method_log->destroyed;
    method_log->delegate->auth_method_done(c.ok);
    ASSERT_EQ(state->sent.size(), 1u);
    EXPECT_EQ(state->sent[0], c.answer);
    EXPECT_EQ(app.ended, (std::vector<std::string>{c.ended}));
    EXPECT_TRUE(app.transport);
    EXPECT_EQ(state->filter.has_value(), c.ok && !c.more) << "the filter comes with SUCCESS only";
    EXPECT_EQ(method_log->destroyed, destroyed) << "the method is the caller";
    // The method called auth_method_done itself and must stay alive until that call returns; its
    // destruction happens in this turn.
    poll();
    EXPECT_EQ(method_log->destroyed, destroyed + 1);
  }
}

// After SUCCESS, further authentication requests are dropped without an answer. The first message
// of another kind passes and also ends the filtering.
TEST_F(userauth_server_test, after_success_filter) {
  add_scripted("scripted");
  start();
  deliver(request("kolbe", "scripted"));
  method_log->delegate->auth_method_done(true);
  ASSERT_TRUE(state->filter);
  // A copy is called because letting the "session" message through replaces the filter kept in the
  // state.
  auto filter = *state->filter;
  const std::string again = request("kolbe", "scripted");
  // Asked twice to show that dropping one request does not use up the filter.
  EXPECT_EQ(filter(boost::asio::buffer(again)), transport::transport_layer_t::filter_out);
  EXPECT_EQ(filter(boost::asio::buffer(again)), transport::transport_layer_t::filter_out);
  const std::string open = std::string("\x5a" "session", 8);
  EXPECT_EQ(filter(boost::asio::buffer(open)), transport::transport_layer_t::process);
  ASSERT_TRUE(state->filter);
  // The default filter is back: everything passes.
  EXPECT_EQ((*state->filter)(boost::asio::buffer(again)), transport::transport_layer_t::process);
}

// Before a method is running only USERAUTH_REQUEST (50) is acceptable, so message 60 is a protocol
// error even though the public key method uses that number.
TEST_F(userauth_server_test, first_message_must_be_a_request) {
  start();
  deliver(std::string("\x3c", 1));
  ASSERT_TRUE(state->disconnected);
  EXPECT_EQ(state->disconnected->reason, 2u);
  EXPECT_EQ(state->disconnected->description, "ssh-userauth: Unexpected message: 60");
  EXPECT_EQ(app.ended, (std::vector<std::string>{"error"}));
  EXPECT_EQ(app.error, make_error_code(protocol_error));
  poll();
  EXPECT_TRUE(state->destroyed);
}

TEST_F(userauth_server_test, method_failure_ends_the_connection) {
  add_scripted("scripted");
  start();
  deliver(request("kolbe", "scripted"));
  // The exception is split: reason and text go to the client, the code to the application, which
  // gets no transport back.
  method_log->delegate->fail(exception_t(make_error_code(canceled), 11, "gone"));
  ASSERT_TRUE(state->disconnected);
  EXPECT_EQ(state->disconnected->reason, 11u);
  EXPECT_EQ(state->disconnected->description, "gone");
  EXPECT_EQ(app.ended, (std::vector<std::string>{"error"}));
  EXPECT_EQ(app.error, make_error_code(canceled));
  poll();
  EXPECT_TRUE(state->destroyed);
  EXPECT_EQ(method_log->destroyed, 1);
}

TEST_F(userauth_server_test, transport_error_ends_the_attempt) {
  add_scripted("scripted");
  start();
  deliver(request("kolbe", "scripted"));
  // The connection is already lost here, so the server passes the code on and then drops both the
  // method and the transport in a later turn.
  state->delegate->on_error(exception_t(make_disconnect_error_code(10), 10, ""));
  EXPECT_EQ(app.ended, (std::vector<std::string>{"error"}));
  EXPECT_EQ(app.error, make_disconnect_error_code(10));
  poll();
  EXPECT_EQ(method_log->destroyed, 1);
  EXPECT_TRUE(state->destroyed);
}

// PK_OK says only that the key is in a usable form. Whether it is trusted is settled with the
// signed request, so a stranger's key gets the same answer, and the method stays active to wait
// for that request.
TEST_F(userauth_server_test, publickey_query_is_answered_pk_ok_for_any_key) {
  add_rsa_publickey();
  start();
  const std::string stranger = rsa_blob(rsa_pem(1024, 1));
  deliver(request("kolbe", "publickey", publickey_fields(false, "ssh-rsa", stranger)));
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], userauth::build_pk_ok("ssh-rsa", stranger));
  EXPECT_EQ(state->requests, 1);
  EXPECT_EQ(trust->checks, 0) << "no trust question for a query";
  EXPECT_EQ(verifier_users, (std::vector<std::string>{"kolbe/ssh-connection"}));
  EXPECT_TRUE(app.ended.empty());
}

// The method gives its refusal from the io_context and not from inside the delivery, so nothing is
// sent or reported until the poll.
TEST_F(userauth_server_test, publickey_query_for_an_unknown_algorithm_fails_after_a_turn) {
  add_rsa_publickey();
  start();
  deliver(request("kolbe", "publickey", publickey_fields(false, "ssh-dss", "blob")));
  EXPECT_TRUE(state->sent.empty());
  EXPECT_TRUE(app.ended.empty());
  poll();
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], userauth::build_failure({"publickey"}, false));
  EXPECT_EQ(app.ended, (std::vector<std::string>{"failure publickey"}));
}

// Success needs both a trusted key and a valid signature over this very request. The refusals
// count separates the two causes: it is 1 for the untrusted key and 0 where only the signature is
// wrong.
TEST_F(userauth_server_test, publickey_signatures) {
  struct case_t {
    const char* name;
    std::string request;
    std::string ended;
    int refusals;
  };
  add_rsa_publickey();
  std::string tampered = signed_request(rsa_pem());
  // The signature is the last field, so flipping a bit near the end spoils it while the lengths
  // and the key stay intact.
  tampered[tampered.size() - 3] ^= 1;
  // In the last row the user name starts at byte 5, after 1 type byte and 4 length bytes. "other"
  // and "kolbe" both have 5 letters, so the message stays well formed while its signature still
  // covers "other".
  const std::vector<case_t> cases = {
      {"trusted key, good signature", signed_request(rsa_pem()), "success kolbe publickey", 0},
      {"untrusted key", signed_request(rsa_pem(1024, 1)), "failure publickey", 1},
      {"bad signature", tampered, "failure publickey", 0},
      {"signed for another user", signed_request(rsa_pem(), "other").replace(5, 5, "kolbe"), "failure publickey", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<fake_transport_layer_t::state_t>();
    app.ended.clear();
    trust->refusals = 0;
    start();
    deliver(c.request);
    poll();
    EXPECT_EQ(app.ended, (std::vector<std::string>{c.ended}));
    EXPECT_EQ(trust->refusals, c.refusals);
    ASSERT_EQ(state->sent.size(), 1u);
    // Looks at the message number alone: 52 is SUCCESS and 51 is FAILURE.
    EXPECT_EQ(state->sent[0][0], c.ended[0] == 's' ? 52 : 51);
  }
}

// A badly formed request ends the connection, unlike a refused key, which only gets a FAILURE and
// may be followed by another try.
TEST_F(userauth_server_test, publickey_format_errors) {
  add_rsa_publickey();
  struct case_t {
    std::string fields;
    std::string description;
  };
  // "blob" is no valid key, yet the first two rows report the surplus byte, so the layout is
  // checked before the key is parsed. The third row stops where the blob should begin. In the last
  // one the blob names "ssh-dss" while the request says "ssh-rsa".
  const std::vector<case_t> cases = {
      {publickey_fields(false, "ssh-rsa", "blob") + "x", "publickey auth: Invalid message format"},
      {publickey_fields(true, "ssh-rsa", "blob", "sig") + "x", "publickey auth: Invalid message format"},
      {std::string("\x01\0\0\0\x07ssh-rsa", 12), "Unexpected end of packet"},
      {publickey_fields(true, "ssh-rsa", std::string("\0\0\0\x07ssh-dss", 11), "sig"), "ssh-rsa: Invalid hostkey format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    state = std::make_shared<fake_transport_layer_t::state_t>();
    app.ended.clear();
    start();
    deliver(request("kolbe", "publickey", c.fields));
    ASSERT_TRUE(state->disconnected);
    EXPECT_EQ(state->disconnected->reason, 2u);
    EXPECT_EQ(state->disconnected->description, c.description);
    EXPECT_EQ(app.ended, (std::vector<std::string>{"error"}));
    poll();
  }
}

// Two different keys get in because nothing is asked about trust. The signature still counts: the
// same request with one flipped bit is refused.
TEST_F(userauth_server_test, accept_all_trusts_any_rsa_key_with_a_good_signature) {
  auto algos = std::make_unique<publickey::algo_factory_impl_t>();
  add_ssh_rsa_accept_all(*algos, io);
  add_publickey(app.methods, io, std::move(algos), "ssh-connection");
  for (int which : {0, 1}) {
    state = std::make_shared<fake_transport_layer_t::state_t>();
    app.ended.clear();
    start();
    deliver(signed_request(rsa_pem(1024, which)));
    poll();
    EXPECT_EQ(app.ended, (std::vector<std::string>{"success kolbe publickey"}));
  }
  std::string tampered = signed_request(rsa_pem());
  tampered[tampered.size() - 3] ^= 1;
  state = std::make_shared<fake_transport_layer_t::state_t>();
  app.ended.clear();
  start();
  deliver(tampered);
  poll();
  EXPECT_EQ(app.ended, (std::vector<std::string>{"failure publickey"}));
}

TEST_F(userauth_server_test, publickey_verdict_after_the_method_is_gone_is_dropped) {
  add_rsa_publickey();
  start();
  deliver(signed_request(rsa_pem()));
  // The connection ends while the trust question is open.
  state->delegate->on_error(exception_t(make_disconnect_error_code(10), 10, ""));
  // The signature check finishes in this turn, when its method no longer has a client to answer.
  // Its verdict must neither send a message nor report a second ending.
  poll();
  EXPECT_EQ(app.ended, (std::vector<std::string>{"error"}));
  EXPECT_TRUE(state->sent.empty());
}

}  // namespace
}  // namespace zt::ssh::test
