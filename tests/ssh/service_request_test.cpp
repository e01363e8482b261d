/*
 * Tests both sides of the SSH service request: the requestor sends a request and waits for the
 * accept, while the acceptor waits for a request and answers it. Each takes ownership of a fake
 * transport layer, and the test keeps a shared state object through which it delivers messages and
 * sees what was sent or disconnected. The result arrives through a callback that is stored in an
 * outcome. On success both hand the transport back; on a refusal the requestor keeps and later
 * destroys it, while the acceptor returns it with the error.
 */
#include "ssh/service_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh

namespace zt::ssh::test {
namespace {

using transport::service_acceptor_t;
using transport::service_requestor_t;
using transport::transport_layer_t;

// Builds the message independently of the code under test. Trailing bytes are added without a
// length, to produce messages that go on past their last field.
std::string service_message(unsigned char number, const std::string& name, const std::string& trailing = "") {
  util::out_payload_t out;
  out.put_byte(number);
  out.put_string(name);
  out.put_raw(trailing);
  return out.str();
}

struct outcome_t {
  bool called = false;
  std::optional<error_record_t> error;
  std::string service;
  std::unique_ptr<transport_layer_t> transport;
};

TEST(service_request, payloads) {
  // The explicit size keeps the zero bytes of the length field, which would otherwise end the
  // literal. 0x0c is 12, the length of "ssh-userauth".
  const std::string expected = std::string("\x05\0\0\0\x0c", 5) + "ssh-userauth";
  EXPECT_EQ(transport::build_service_request("ssh-userauth"), expected);
  EXPECT_EQ(transport::build_service_accept("x"), std::string("\x06\0\0\0\x01x", 6));
}

class service_requestor_test : public ::testing::Test {
protected:
  void request(const std::string& name = "ssh-userauth") {
    // The fake is owned by the requestor from here on, but state is shared, so the test can still
    // inspect it after the fake is gone.
    requestor.request(std::make_unique<fake_transport_layer_t>(state), name,
                      [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                        EXPECT_FALSE(outcome.called) << "called once only";
                        outcome.called = true;
                        if (error) outcome.error = record(*error);
                        outcome.transport = std::move(transport);
                      });
  }

  boost::asio::io_context io;
  std::shared_ptr<fake_transport_layer_t::state_t> state = std::make_shared<fake_transport_layer_t::state_t>();
  service_requestor_t requestor{io};
  outcome_t outcome;
};

TEST_F(service_requestor_test, accepted) {
  request();
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], service_message(5, "ssh-userauth"));
  EXPECT_FALSE(state->sensitive[0]) << "a plain send, held back during a key exchange";
  EXPECT_EQ(state->requests, 1);
  // The requestor must have registered itself, or the answer delivered next would have nowhere to
  // go.
  EXPECT_EQ(state->delegate, &requestor);
  fake_transport_layer_t::deliver(state, service_message(6, "ssh-userauth"));
  ASSERT_TRUE(outcome.called);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.transport);
  EXPECT_FALSE(state->disconnected);
}

TEST_F(service_requestor_test, refusals) {
  struct case_t {
    std::string answer;
    std::string description;
  };
  // Covers another service name, bytes after the name, another message number, a name that claims
  // 32 bytes but has 5, and an empty packet. The same text must reach both the peer and the
  // callback.
  const std::vector<case_t> cases = {
      {service_message(6, "ssh-connection"), "Service request: Invalid service: ssh-connection"},
      {service_message(6, "ssh-userauth", "x"), "Service request: Invalid message format"},
      {service_message(52, "ssh-userauth"), "Service request: Unexpected message: 52"},
      {std::string("\x06\0\0\0\x20short", 10), "Unexpected end of packet"},
      {"", "Unexpected end of packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The requestor is reused for every case, so a request must work again after a refusal. The
    // state and outcome are replaced, or the called-once check would trip on the previous round.
    state = std::make_shared<fake_transport_layer_t::state_t>();
    outcome = outcome_t();
    request();
    fake_transport_layer_t::deliver(state, c.answer);
    ASSERT_TRUE(state->disconnected);
    // Reason 2 is the SSH disconnect code for a protocol error.
    EXPECT_EQ(state->disconnected->reason, 2u);
    EXPECT_EQ(state->disconnected->description, c.description);
    ASSERT_TRUE(outcome.called);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, make_error_code(protocol_error));
    EXPECT_EQ(outcome.error->description, c.description);
    EXPECT_FALSE(outcome.transport);
    // The answer is delivered from inside the transport layer, so destroying it in the callback
    // would return into a dead object. Destruction is left to the io_context, which runs only at
    // the poll below.
    EXPECT_FALSE(state->destroyed) << "the transport layer is the caller";
    // An io_context that has run out of work stays stopped, and without a restart the poll of the
    // next case would run nothing.
    io.restart();
    io.poll();
    EXPECT_TRUE(state->destroyed);
  }
}

// No io_context is needed here: the acceptor gives the transport back even on an error, so it has
// nothing to destroy later.
class service_acceptor_test : public ::testing::Test {
protected:
  void accept(std::set<std::string> names = {"ssh-userauth"}) {
    acceptor.accept(std::make_unique<fake_transport_layer_t>(state), std::move(names),
                    [this](const exception_t* error, std::string service, std::unique_ptr<transport_layer_t> transport) {
                      EXPECT_FALSE(outcome.called) << "called once only";
                      outcome.called = true;
                      if (error) outcome.error = record(*error);
                      outcome.service = std::move(service);
                      outcome.transport = std::move(transport);
                    });
  }

  std::shared_ptr<fake_transport_layer_t::state_t> state = std::make_shared<fake_transport_layer_t::state_t>();
  service_acceptor_t acceptor;
  outcome_t outcome;
};

TEST_F(service_acceptor_test, accepted) {
  accept({"ssh-userauth", "other"});
  // The acceptor stays silent until a request comes, then echoes the requested name, not just any
  // name it allows.
  EXPECT_TRUE(state->sent.empty());
  EXPECT_EQ(state->requests, 1);
  fake_transport_layer_t::deliver(state, service_message(5, "other"));
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0], service_message(6, "other"));
  ASSERT_TRUE(outcome.called);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.service, "other");
  EXPECT_TRUE(outcome.transport);
}

TEST_F(service_acceptor_test, refusals) {
  struct case_t {
    std::string request;
    boost::system::error_code code;
    std::uint32_t reason;
    std::string description;
  };
  const auto protocol = make_error_code(protocol_error);
  // An unknown service is reported as unavailable, reason 7, even with trailing bytes, so the name
  // is judged before the end of the message. For a known name the same trailing byte is a format
  // error with reason 2.
  const std::vector<case_t> cases = {
      {service_message(5, "ssh-connection"), make_error_code(service_not_available), 7, ""},
      {service_message(5, "ssh-connection", "x"), make_error_code(service_not_available), 7, ""},
      {service_message(5, "ssh-userauth", "x"), protocol, 2, "Service request: Invalid message format"},
      {service_message(50, "root"), protocol, 2, "Service request: Unexpected message: 50"},
      {std::string("\x05\0\0", 3), protocol, 2, "Unexpected end of packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    state = std::make_shared<fake_transport_layer_t::state_t>();
    outcome = outcome_t();
    accept();
    fake_transport_layer_t::deliver(state, c.request);
    EXPECT_TRUE(state->sent.empty()) << "no SERVICE_ACCEPT";
    ASSERT_TRUE(state->disconnected);
    EXPECT_EQ(state->disconnected->reason, c.reason);
    EXPECT_EQ(state->disconnected->description, c.description);
    ASSERT_TRUE(outcome.called);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, c.code);
    EXPECT_TRUE(outcome.service.empty());
    EXPECT_TRUE(outcome.transport) << "the acceptor hands the transport back with the error";
  }
}

TEST_F(service_acceptor_test, refused_service_message_text) {
  accept();
  fake_transport_layer_t::deliver(state, service_message(5, "ssh-connection"));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code.message(), "Requested service is not available");
}

}  // namespace
}  // namespace zt::ssh::test
