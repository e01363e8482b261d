/*
 * Drives both halves of the id exchange authentication method, first each by itself against a
 * recording delegate, then over a loopback connection. The client half appends its id to a request
 * and later parses the reply into a node_id_t the caller owns. The server half takes the request
 * body in start and posts its verdict to the io_context, so a test has to poll the loop before it
 * looks at the recorded events. Bytes that cannot be parsed surface as exceptions, while
 * well-formed values that are not welcome end in a reported failure or a negative verdict.
 */
#include "vx/link/id_exchange.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "id_exchange.pb.h"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "vx/link/auth_test_util.hpp"   // tests/vx/link
#include "vx/link/link_test_util.hpp"   // tests/vx/link
#include "vx/link/server_auth.hpp"
#include "vx/link/transport_pair.hpp"  // tests/vx/link

namespace vx::link {
namespace {

using test::bytes;
using test::method;

// Keeps copies of an exception's parts, so that an error that was thrown and one handed to fail
// can be checked by the same fields after the exception is gone.
struct error_t {
  boost::system::error_code code;
  std::uint32_t reason = 0;
  std::string description;
};

// What an exception_t thrown by f said, if any.
std::optional<error_t> thrown(const std::function<void()>& f) {
  // Only exception_t is turned into a value; an exception of another type passes through and fails
  // the test. An empty result therefore means that f returned normally.
  try {
    f();
  } catch (const zt::ssh::exception_t& e) {
    return error_t{e.code(), e.disconnect_reason(), e.description()};
  }
  return std::nullopt;
}

// Records what the client method asks of its owner. The names are handed out by reference, so they
// have to be members that live as long as the delegate.
class client_delegate_t final : public zt::ssh::userauth::client::auth_method_t::delegate_t {
public:
  const std::string& session_id() override { return session_; }
  const std::string& user_name() override { return user_; }
  const std::string& service_name() override { return service_; }
  void send_packet(std::string payload) override { sent.push_back(std::move(payload)); }
  void abort() override { ++aborts; }
  void fail(const zt::ssh::exception_t& e) override { failure = error_t{e.code(), e.disconnect_reason(), e.description()}; }

  std::vector<std::string> sent;
  int aborts = 0;
  std::optional<error_t> failure;

private:
  std::string session_ = "session";
  std::string user_ = "kolbe";
  std::string service_ = "ssh-connection";
};

// Records what the server method asks of its owner. sent and verdicts keep the contents, while
// events keeps the order of sends and verdicts relative to each other, which the two separate
// lists could not show.
class server_delegate_t final : public zt::ssh::userauth::server::auth_method_t::delegate_t {
public:
  const std::string& session_id() override { return session_; }
  const std::string& user_name() override { return user; }
  const std::string& service_name() override { return service_; }
  void request_packet() override { ++requests; }
  void send_packet(std::string payload) override {
    sent.push_back(std::move(payload));
    events.push_back("send");
  }
  void auth_method_done(bool ok) override {
    verdicts.push_back(ok);
    events.push_back(ok ? "done true" : "done false");
  }
  void fail(const zt::ssh::exception_t&) override { ++failures; }

  // Public, unlike the session and service names, because the table test sets another user before
  // it calls start.
  std::string user = "kolbe";
  std::vector<std::string> sent;
  std::vector<bool> verdicts;
  std::vector<std::string> events;
  int requests = 0;
  int failures = 0;

private:
  std::string session_ = "session";
  std::string service_ = "ssh-connection";
};

TEST(id_exchange, schema_encoding) {
  // Each encoding is the tag 0x08, which is field 1 as a varint, and then the id in groups of
  // seven bits, lowest first. 0x80 has seven zero bits below a one, so it becomes 80 01;
  // 0xFFFFFFFF fills four bytes with 28 bits and leaves four bits for 0F.
  const struct {
    std::uint32_t id;
    std::string wire;
  } cases[] = {
      {0x2A, bytes({0x08, 0x2A})},
      {0, bytes({0x08, 0x00})},
      {0x80, bytes({0x08, 0x80, 0x01})},
      {0xFFFFFFFF, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ClientAuthMessage client;
    client.set_node_id(c.id);
    EXPECT_EQ(client.SerializeAsString(), c.wire);
    ServerAuthMessage server;
    ASSERT_TRUE(server.ParseFromString(c.wire));
    EXPECT_EQ(server.node_id(), c.id);
  }
  // Parsing no bytes fails because node_id is a required field. That is also why id 0 is still
  // written out as 08 00: an absent id and a zero id are different things on the wire.
  EXPECT_FALSE(ClientAuthMessage().ParseFromString(""));
  EXPECT_EQ(ClientAuthMessage::descriptor()->full_name(), "vx.link.ClientAuthMessage");
  EXPECT_EQ(ServerAuthMessage::descriptor()->full_name(), "vx.link.ServerAuthMessage");
  EXPECT_EQ(ClientAuthMessage::descriptor()->file()->package(), "vx.link");
}

TEST(id_exchange, method_name_and_names_of_the_node_user) {
  EXPECT_EQ(id_exchange_method_name(), method);
  EXPECT_EQ(node_user_name, "kolbe");
  EXPECT_EQ(node_service_name, "ssh-connection");
}

TEST(id_exchange, client_request_carries_its_id) {
  for (const std::uint32_t id : {0x2Au, 0xFFFFFFFFu, 1u}) {
    node_id_t server_id;
    client_id_exchange_t exchange(node_id_t(id), &server_id);
    EXPECT_EQ(exchange.name(), method);
    client_delegate_t delegate;
    // The payload is not empty beforehand, which shows that write_request appends to it and leaves
    // what the caller has already put there.
    std::string payload = "header";
    exchange.write_request(delegate, payload);
    ClientAuthMessage expected;
    expected.set_node_id(id);
    EXPECT_EQ(payload, "header" + expected.SerializeAsString());
  }
}

TEST(id_exchange, client_reads_the_reply) {
  const std::string layer = method + " auth";
  // A reply is the message number 60 followed by the encoded message. In the row with unknown
  // fields, 10 05 is field 2 and 1A 01 41 is field 3 with one byte of data; both are skipped and
  // the id stays 0x2A. The cut varint ends in 80, whose top bit promises another byte.
  const struct {
    const char* what;
    std::string reply;
    std::uint32_t server_id;       // written when the reply is good
    std::string thrown;            // description of a connection-ending error
    std::string failed;            // description given to fail
  } cases[] = {
      {"an id", bytes({60, 0x08, 0x2A}), 0x2A, "", ""},
      {"the largest id", bytes({60, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFF, "", ""},
      {"unknown fields", bytes({60, 0x08, 0x2A, 0x10, 0x05, 0x1A, 0x01, 0x41}), 0x2A, "", ""},
      {"nothing after 60", bytes({60}), 0, layer + ": Invalid message format", ""},
      {"no node_id", bytes({60, 0x10, 0x05}), 0, layer + ": Invalid message format", ""},
      {"cut varint", bytes({60, 0x08, 0x80}), 0, layer + ": Invalid message format", ""},
      {"another number", bytes({61, 0x08, 0x2A}), 0, layer + ": Unexpected message: 61", ""},
      {"id 0", bytes({60, 0x08, 0x00}), 0, "", method + ": Bad node ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    node_id_t server_id;
    client_id_exchange_t exchange(node_id_t(7), &server_id);
    client_delegate_t delegate;
    std::string payload;
    // This has to come before on_packet: it is the call that gives the exchange its delegate, and
    // on_packet takes none although it may have to report a failure to it.
    exchange.write_request(delegate, payload);
    const auto error = thrown([&] { exchange.on_packet(c.reply.data(), c.reply.size()); });
    // A default node_id_t has the value 0, so the rows that go wrong expect 0 here: no usable id
    // was stored.
    EXPECT_EQ(server_id.value(), c.server_id);
    // The two ways to fail exclude each other. Bytes that break the format or carry another number
    // throw out of on_packet, while id 0 parses well and is reported through fail, without an
    // exception.
    if (c.thrown.empty()) {
      EXPECT_FALSE(error) << error->description;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, c.thrown);
      EXPECT_EQ(error->code, zt::ssh::make_error_code(zt::ssh::protocol_error));
      // Reason 2 is the protocol error among the SSH disconnect codes.
      EXPECT_EQ(error->reason, 2u);
    }
    if (c.failed.empty()) {
      EXPECT_FALSE(delegate.failure);
    } else {
      ASSERT_TRUE(delegate.failure);
      EXPECT_EQ(delegate.failure->description, c.failed);
      EXPECT_EQ(delegate.failure->code, zt::ssh::make_error_code(zt::ssh::protocol_error));
      EXPECT_EQ(delegate.failure->reason, 2u);
    }
    // The exchange is one request and one reply, so the client sends nothing in answer to what it
    // reads.
    EXPECT_TRUE(delegate.sent.empty());
  }
}

TEST(id_exchange, server_answers_after_a_turn_of_the_loop) {
  const std::string layer = method + " auth";
  const struct {
    const char* what;
    // The name has to match in full and in case. The row with an embedded zero is built with
    // length 6 so that the zero is kept; a comparison that stopped at it would take the name for
    // "kolbe".
    std::string user;
    // Only the message body, without the number 60 that leads a reply. The last three rows cannot
    // be parsed: no bytes at all, a tag without its value, and field 2 where field 1 is required.
    std::string request;
    std::optional<bool> verdict;  // none: the request ends the connection
    std::uint32_t client_id;
  } cases[] = {
      {"accepted", "kolbe", bytes({0x08, 0x2A}), true, 0x2A},
      {"unknown fields", "kolbe", bytes({0x08, 0x2A, 0x10, 0x01}), true, 0x2A},
      {"largest id", "kolbe", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true, 0xFFFFFFFF},
      {"id 0", "kolbe", bytes({0x08, 0x00}), false, 0},
      {"another user", "root", bytes({0x08, 0x2A}), false, 0},
      {"upper case", "Kolbe", bytes({0x08, 0x2A}), false, 0},
      {"longer", "kolbe2", bytes({0x08, 0x2A}), false, 0},
      {"embedded zero", std::string("kolbe\0", 6), bytes({0x08, 0x2A}), false, 0},
      {"empty user", "", bytes({0x08, 0x2A}), false, 0},
      {"empty request", "kolbe", "", std::nullopt, 0},
      {"cut request", "kolbe", bytes({0x08}), std::nullopt, 0},
      {"no node_id", "kolbe", bytes({0x10, 0x01}), std::nullopt, 0},
  };
  const node_id_t own(0x1234ABCD);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    node_id_t client_id;
    server_id_exchange_t exchange(io, own, &client_id);
    server_delegate_t delegate;
    delegate.user = c.user;
    const auto error = thrown([&] { exchange.start(&delegate, c.request.data(), c.request.size()); });
    // The verdict waits for the loop, so a delegate that drops the method on hearing it does not
    // destroy it while start is still running.
    EXPECT_TRUE(delegate.events.empty()) << "never inside start";
    test::poll(io);
    // The id is stored only when the request is accepted: the row for "root" carries 0x2A and
    // still leaves 0.
    EXPECT_EQ(client_id.value(), c.client_id);
    // A malformed request throws out of start itself and posts nothing, so the delegate has still
    // heard nothing after the poll.
    if (!c.verdict) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, layer + ": Invalid message format");
      EXPECT_EQ(error->reason, 2u);
      EXPECT_TRUE(delegate.events.empty());
      continue;
    }
    EXPECT_FALSE(error);
    if (*c.verdict) {
      ServerAuthMessage reply;
      reply.set_node_id(own.value());
      // The reply has to go out before the verdict. Were success told first, the client could see
      // the authentication move on without having received the server's id.
      EXPECT_EQ(delegate.events, (std::vector<std::string>{"send", "done true"}));
      ASSERT_EQ(delegate.sent.size(), 1u);
      // 0x3c is 60, the message number the client half expects in front of the reply.
      EXPECT_EQ(delegate.sent[0], std::string(1, '\x3c') + reply.SerializeAsString());
    } else {
      // A refusal consists of the verdict alone. No send comes before it, so a refused peer does
      // not learn this node's id.
      EXPECT_EQ(delegate.events, (std::vector<std::string>{"done false"}));
    }
  }
}

TEST(id_exchange, server_expects_nothing_more) {
  boost::asio::io_context io;
  node_id_t client_id;
  server_id_exchange_t exchange(io, node_id_t(1), &client_id);
  server_delegate_t delegate;
  const std::string request = bytes({0x08, 0x2A});
  exchange.start(&delegate, request.data(), request.size());
  // The loop has not run since start, so this packet arrives while the verdict is still waiting.
  // Even a well-formed request is an error at this point.
  const auto error = thrown([&] { exchange.on_packet(request.data(), request.size()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, method + " auth: Unexpected message");
}

TEST(id_exchange, a_destroyed_server_method_answers_nothing) {
  boost::asio::io_context io;
  server_delegate_t delegate;
  node_id_t client_id;
  for (const std::string& request : {bytes({0x08, 0x2A}), bytes({0x08, 0x00})}) {
    auto exchange = std::make_unique<server_id_exchange_t>(io, node_id_t(1), &client_id);
    exchange->start(&delegate, request.data(), request.size());
    // Destroys the method between start and the poll, with its handler still queued in io. The
    // handler must notice that and leave both the method and the delegate alone. An accepted and a
    // refused request are both tried, as each queues an answer.
    exchange.reset();
    test::poll(io);
  }
  EXPECT_TRUE(delegate.events.empty());
}

// Over a real authentication pair: the SSH library's client and the node
// link layer's server authentication on loopback TCP.
class id_exchange_pair_test : public ::testing::Test {
protected:
  // Moves the server's end of the pair into the authentication, so it can be called once per test.
  // It is apart from the constructor so that each test chooses the node's own id.
  void start_server(node_id_t own) {
    server = server_auth_t(io, own, std::move(pair.server), server_outcome.recorder());
  }

  // Declared first and so destroyed last: the pair, the client and the server are all built on
  // this loop.
  boost::asio::io_context io;
  test::log_capture_t log;
  test::transport_pair_t pair{io};
  zt::ssh::userauth::client::auth_t client{io};
  server_auth_t server;
  test::auth_outcome_t server_outcome;
  test::attempt_t attempt;
};

TEST_F(id_exchange_pair_test, ids_go_both_ways) {
  start_server(node_id_t(0x1234ABCD));
  node_id_t server_id;
  test::run_attempt(client, std::move(pair.client), std::make_unique<client_id_exchange_t>(node_id_t(0x2A), &server_id),
                    attempt);
  ASSERT_TRUE(test::run_until(io, [&] { return attempt.done; }));
  EXPECT_FALSE(attempt.error) << attempt.error.message();
  // The server wants a key proved as well before the link is made.
  EXPECT_EQ(attempt.result, zt::ssh::userauth::client::auth_t::partially_succeeded);
  EXPECT_EQ(server_id, node_id_t(0x1234ABCD));
  EXPECT_EQ(server_outcome.calls, 0);
}

TEST_F(id_exchange_pair_test, id_zero_and_other_users_are_refused) {
  start_server(node_id_t(0x1234ABCD));
  const struct {
    const char* user;
    std::uint32_t id;
  } cases[] = {{"kolbe", 0}, {"root", 0x2A}, {"", 0x2A}};
  // The transport goes into each attempt and comes back in attempt.transport, so all three
  // refusals happen on one connection. This shows that a refusal leaves the connection usable.
  test::transport_ptr transport = std::move(pair.client);
  int attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    node_id_t server_id;
    test::run_attempt(client, std::move(transport),
                      std::make_unique<client_id_exchange_t>(node_id_t(c.id), &server_id), attempt, c.user);
    ASSERT_TRUE(test::run_until(io, [&] { return attempt.done; }));
    ++attempts;
    EXPECT_FALSE(attempt.error) << attempt.error.message();
    EXPECT_EQ(attempt.result, zt::ssh::userauth::client::auth_t::failed);
    EXPECT_EQ(attempt.can_continue, (std::set<std::string>{"publickey", method}));
    EXPECT_FALSE(server_id);
    // The count goes down with every refusal on the connection: 4 attempts remain after the first,
    // then 3, then 2.
    EXPECT_EQ(log.count("Auth (server): user " + std::string(c.user) + " failed to authenticate using method " +
                        method + " (" + std::to_string(5 - attempts) + " attempts remain)"),
              1)
        << testing::PrintToString(log.texts());
    transport = std::move(attempt.transport);
  }
  EXPECT_EQ(server_outcome.calls, 0);
}

TEST(id_exchange_pair, malformed_bytes_end_the_connection) {
  for (const std::string& request : {std::string(), bytes({0x08}), bytes({0x10, 0x01}), bytes({0x08, 0x80})}) {
    SCOPED_TRACE(request.size());
    boost::asio::io_context io;
    test::log_capture_t log;
    test::transport_pair_t pair(io);
    zt::ssh::userauth::client::auth_t client(io);
    test::auth_outcome_t server_outcome;
    server_auth_t server(io, node_id_t(1), std::move(pair.server), server_outcome.recorder());
    test::attempt_t attempt;
    // raw_method_t sends the given bytes under the method's name, since client_id_exchange_t
    // writes only well-formed requests.
    test::run_attempt(client, std::move(pair.client), std::make_unique<test::raw_method_t>(method, request), attempt);
    // Waits for both ends, because the server reports its error and the client hears of the
    // disconnect in different turns of the loop.
    ASSERT_TRUE(test::run_until(io, [&] { return attempt.done && server_outcome.calls; }));
    // The client hears the server's disconnect: protocol error.
    EXPECT_EQ(attempt.error, zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_protocol_error))
        << attempt.error.category().name() << " " << attempt.error.message();
    EXPECT_FALSE(attempt.transport);
    EXPECT_EQ(server_outcome.calls, 1);
    EXPECT_EQ(server_outcome.code(), zt::ssh::make_error_code(zt::ssh::protocol_error)) << server_outcome.what();
    EXPECT_FALSE(server_outcome.id);
    EXPECT_FALSE(server_outcome.transport);
  }
}

}  // namespace
}  // namespace vx::link
