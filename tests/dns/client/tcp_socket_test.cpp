/*
 * Runs the TCP transport against a fake DNS server on the same io_context, so nothing moves except
 * while run_until turns the loop. A test scripts what the server sends for each request, starts
 * queries whose outcomes record their completion, runs until those are done, then checks error
 * codes, responses and the server's counts. The rule behind most cases is that a fault of the
 * connection ends every query on it, while a query that cannot be encoded fails alone. Clashing
 * ids are made by copying an id or by a source that gives only one.
 */
#include "dns/client/tcp_socket.hpp"

#include <cerrno>
#include <functional>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "dns/client/fake_dns_server.hpp"
#include "dns/client/outcome.hpp"
#include "dns/message_ids.hpp"

namespace {

using namespace zt::dns;
using namespace zt::dns::test;
using zt::dns::client::query_t;
using zt::dns::client::settings_t;
using zt::dns::client::tcp_socket_t;
using boost::system::error_code;

class TcpSocket : public ::testing::Test {
protected:
  TcpSocket() : server_(io_) {
    // Kept small because the tests of a silent server and of an idle connection wait for these to
    // run out in real time.
    settings_.tcp_timeout = 1;
    settings_.tcp_idle_timeout = 1;
  }

  // Each call gives a new transport with no connection yet; it connects when a query needs it.
  // Settings must be changed before the call.
  std::shared_ptr<tcp_socket_t> transport() {
    const auto at = server_.endpoint();
    return tcp_socket_t::create(io_, {at.address(), at.port()}, settings_);
  }
  static std::shared_ptr<query_t> query(const std::string& name) { return query_t::make(name, TYPE_A, CLASS_IN, 0x10); }
  // Builds the reply from the request as received, so it carries the id and question that really
  // went over the wire.
  static bytes_t answer(const fake_dns_server_t::request_t& r) {
    return serialize(reply_to(r.message, ERR_OK, {a_record(r.message.questions.at(0).name, "10.0.0.1")}));
  }

  // Declared first, so it is built before the server that uses it and destroyed after it.
  boost::asio::io_context io_;
  fake_dns_server_t server_;
  settings_t settings_;
};

// Two queries pipelined on one connection, answered in reverse order. A
// second that drew the first's id, not having gone out yet, goes out at once
// under a fresh one, framed with it.
TEST_F(TcpSocket, pipelined_replies_in_reverse_order_reach_their_queries) {
  struct case_t {
    const char* what;
    bool same_id;
  };
  const case_t cases[] = {{"two ids", false}, {"the second drew the first's id", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fake_dns_server_t::request_t> held;
    // Both rows share the fixture's server, so its count starts again for each.
    server_.tcp_connections = 0;
    // An empty list sends nothing. The first request is only held; the second releases both
    // replies, its own first.
    server_.tcp_script = [&held](const fake_dns_server_t::request_t& r) {
      held.push_back(r);
      if (held.size() < 2) return std::vector<bytes_t>{};
      return std::vector<bytes_t>{answer(held[1]), answer(held[0])};
    };
    auto t = transport();
    auto a = query("a.test");
    auto b = query("b.test");
    // Set before the query is handed over, while its id may still change.
    if (c.same_id) b->request.id = a->id();
    outcome_t out_a, out_b;
    t->async_query(a, out_a.callback());
    t->async_query(b, out_b.callback());
    ASSERT_TRUE(run_until(io_, [&] { return out_a.done() && out_b.done(); }));
    EXPECT_FALSE(*out_a.ec);
    EXPECT_FALSE(*out_b.ec);
    EXPECT_EQ(a->response.questions.at(0).name, "a.test.");
    EXPECT_EQ(b->response.questions.at(0).name, "b.test.");
    EXPECT_NE(b->id(), a->id());
    ASSERT_EQ(held.size(), 2u);
    // The id the server parsed is the one the query ended with, so the frame was encoded after the
    // redraw.
    EXPECT_EQ(held[1].message.id, b->id());
    EXPECT_EQ(server_.tcp_connections, 1);
    EXPECT_TRUE(t->is_open());
  }
}

TEST_F(TcpSocket, an_idle_connection_closes_and_the_next_query_connects_again) {
  server_.tcp_script = [](const fake_dns_server_t::request_t& r) { return std::vector<bytes_t>{answer(r)}; };
  auto t = transport();
  outcome_t first;
  t->async_query(query("a.test"), first.callback());
  ASSERT_TRUE(run_until(io_, [&] { return first.done(); }));
  EXPECT_TRUE(t->is_open());
  // Nobody calls close here; the idle timeout alone ends the connection.
  ASSERT_TRUE(run_until(io_, [&] { return !t->is_open(); }));
  outcome_t second;
  t->async_query(query("b.test"), second.callback());
  ASSERT_TRUE(run_until(io_, [&] { return second.done(); }));
  EXPECT_FALSE(*second.ec);
  EXPECT_EQ(server_.tcp_connections, 2);
}

TEST_F(TcpSocket, a_silent_server_times_every_query_out) {
  // With no script set the server reads requests and never replies.
  auto t = transport();
  outcome_t a, b;
  t->async_query(query("a.test"), a.callback());
  t->async_query(query("b.test"), b.callback());
  ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
  EXPECT_EQ(a.ec->value(), ETIMEDOUT);
  EXPECT_EQ(b.ec->value(), ETIMEDOUT);
  EXPECT_FALSE(t->is_open());
  // Both requests arrived, so the second was not held back until the first had its reply.
  EXPECT_EQ(server_.tcp_requests.size(), 2u);
}

// Each breaks the whole connection: every query on it fails, and the next
// query connects again.
TEST_F(TcpSocket, bad_replies_fail_every_query_on_the_connection) {
  struct case_t {
    const char* what;
    std::function<bytes_t(const fake_dns_server_t::request_t&)> reply;
    error_code expected;
  };
  // The first two replies are too short to hold an id. The last two are whole answers spoiled in
  // one place, and all four must end in the same error.
  const case_t cases[] = {
      {"length 0", [](const fake_dns_server_t::request_t&) { return bytes_t{}; }, make_error_code(ERR_BAD_FORMAT)},
      {"one byte", [](const fake_dns_server_t::request_t&) { return bytes_t{1}; }, make_error_code(ERR_BAD_FORMAT)},
      {"unknown id",
       [](const fake_dns_server_t::request_t& r) {
         bytes_t b = answer(r);
         // Flipping every bit of the high byte is sure to give an id other than the request's: 12
         // 34 becomes ED 34.
         b[0] ^= 0xFF;
         return b;
       },
       make_error_code(ERR_BAD_FORMAT)},
      {"trailing byte",
       [](const fake_dns_server_t::request_t& r) {
         bytes_t b = answer(r);
         // The id still finds its query, but the message now ends one byte before its frame does.
         b.push_back(0);
         return b;
       },
       make_error_code(ERR_BAD_FORMAT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.tcp_connections = 0;
    std::size_t seen = 0;
    server_.tcp_script = [&](const fake_dns_server_t::request_t& r) {
      // The first request stays unanswered, so both queries are pending when the bad reply to the
      // second arrives.
      return ++seen == 2 ? std::vector<bytes_t>{c.reply(r)} : std::vector<bytes_t>{};
    };
    auto t = transport();
    outcome_t a, b;
    t->async_query(query("a.test"), a.callback());
    t->async_query(query("b.test"), b.callback());
    ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
    EXPECT_EQ(*a.ec, c.expected);
    EXPECT_EQ(*b.ec, c.expected);
    EXPECT_FALSE(t->is_open());

    // The old script answers only request number two and would leave this query, the third,
    // without a reply.
    server_.tcp_script = [](const fake_dns_server_t::request_t& r) { return std::vector<bytes_t>{answer(r)}; };
    outcome_t again;
    t->async_query(query("c.test"), again.callback());
    ASSERT_TRUE(run_until(io_, [&] { return again.done(); }));
    EXPECT_FALSE(*again.ec);
    // One connection for the two failed queries and one for the query after them.
    EXPECT_EQ(server_.tcp_connections, 2);
  }
}

TEST_F(TcpSocket, a_server_that_hangs_up_ends_the_pending_queries) {
  server_.tcp_hang_up = true;
  auto t = transport();
  outcome_t out;
  t->async_query(query("a.test"), out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  // Which error appears depends on how the server's side of the connection ends: an orderly close
  // reads as eof, a reset as connection_reset.
  EXPECT_TRUE(*out.ec == boost::asio::error::eof || *out.ec == boost::asio::error::connection_reset);
}

TEST_F(TcpSocket, a_refused_connect_fails_the_queued_queries) {
  // The endpoint is taken while the listener is still open, then used for a port where nobody
  // listens any more.
  const auto at = server_.endpoint();
  server_.close_tcp();
  auto t = tcp_socket_t::create(io_, {at.address(), at.port()}, settings_);
  outcome_t out;
  t->async_query(query("a.test"), out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_EQ(*out.ec, boost::asio::error::connection_refused);
  EXPECT_FALSE(t->is_open());
}

TEST_F(TcpSocket, a_query_that_cannot_go_out_fails_alone) {
  server_.tcp_script = [](const fake_dns_server_t::request_t& r) { return std::vector<bytes_t>{answer(r)}; };
  auto t = transport();
  auto first = query("a.test");
  auto bad_twin = query(std::string(64, 'x') + ".test");
  // Sharing the id of a good query makes sure that the failure is charged to the query that caused
  // it and not to the other holder of the id.
  bad_twin->request.id = first->id();
  outcome_t a, bad_name;
  t->async_query(first, a.callback());
  t->async_query(bad_twin, bad_name.callback());
  ASSERT_TRUE(run_until(io_, [&] { return a.done() && bad_name.done(); }));
  EXPECT_FALSE(*a.ec);
  EXPECT_EQ(*bad_name.ec, make_error_code(ERR_BAD_FORMAT));
  // Only the good query reached the server; nothing of the bad one was written.
  EXPECT_EQ(server_.tcp_requests.size(), 1u);
}

// Two queries that keep one id (a source of one id leaves no other): the
// later one is written only once the earlier one is answered, and each gets
// its own answer; a failure of the connection before that ends both, as it
// ends every query on it.
TEST_F(TcpSocket, a_query_that_keeps_a_pending_id_goes_out_once_that_one_is_answered) {
  // What becomes of the first query while its twin waits for the id.
  enum class first_t { answered, answered_badly, hung_up_on, closed_on };
  struct case_t {
    const char* what;
    first_t first;
    // Requests the server should see: 2 if the twin was written after the first was answered, 1 if
    // the connection failed before that.
    std::size_t sent;
  };
  const case_t cases[] = {
      {"answered", first_t::answered, 2},
      {"a reply that does not decode", first_t::answered_badly, 1},
      {"the server hangs up", first_t::hung_up_on, 1},
      {"the connection is closed", first_t::closed_on, 1},
  };
  // Must outlive the queries' sending: each query draws 7, and so does each redraw, which leaves
  // the twin no way but to wait.
  const auto ids = message_ids_t::always(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.tcp_requests.clear();
    server_.tcp_hang_up = c.first == first_t::hung_up_on;
    server_.tcp_script = [&c](const fake_dns_server_t::request_t& r) {
      bytes_t reply = answer(r);
      // No reply at all, so the first query is still pending when the test closes the transport.
      if (c.first == first_t::closed_on) return std::vector<bytes_t>{};
      if (c.first == first_t::answered_badly) reply.push_back(0);
      return std::vector<bytes_t>{reply};
    };
    auto t = transport();
    auto first = query("first.test");
    auto twin = query("twin.test");
    outcome_t a, b;
    t->async_query(first, a.callback());
    t->async_query(twin, b.callback());
    if (c.first == first_t::closed_on) {
      // Waits for the first request to arrive, so that close meets one query already written and
      // one still held back.
      ASSERT_TRUE(run_until(io_, [&] { return server_.tcp_requests.size() == 1; }));
      t->close();
    }
    ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
    const bool answered = c.first == first_t::answered;
    EXPECT_EQ(!*a.ec, answered) << a.ec->message();
    // Both succeed or both end with the very same error, since the twin shares the fate of the
    // connection.
    EXPECT_EQ(*b.ec, *a.ec) << b.ec->message();
    if (answered) {
      EXPECT_EQ(first->response.questions.at(0).name, "first.test.");
      EXPECT_EQ(twin->response.questions.at(0).name, "twin.test.");
    }
    ASSERT_EQ(server_.tcp_requests.size(), c.sent);
    EXPECT_EQ(server_.tcp_requests[0].message.questions.at(0).name, "first.test.");
  }
}

// A server that answers the first query twice, before it has seen the one
// that waits for that id: the second copy would answer a request not yet
// written. The waiting query gets its own answer, or fails as after any
// reply of an unknown id; never the other query's answer.
TEST_F(TcpSocket, a_second_reply_under_an_id_does_not_answer_the_query_not_yet_written) {
  server_.tcp_script = [](const fake_dns_server_t::request_t& r) {
    // Both copies leave together, so the second may arrive when the id is already free or taken by
    // the twin.
    if (r.message.questions.at(0).name == "first.test.") return std::vector<bytes_t>{answer(r), answer(r)};
    return std::vector<bytes_t>{answer(r)};
  };
  const auto ids = message_ids_t::always(7);
  auto first = query("first.test");
  auto twin = query("twin.test");
  auto t = transport();
  outcome_t a, b;
  t->async_query(first, a.callback());
  t->async_query(twin, b.callback());
  ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
  EXPECT_FALSE(*a.ec);
  // Either end is accepted, as it depends on timing; a success must hold the twin's own question.
  if (!*b.ec) {
    ASSERT_EQ(twin->response.questions.size(), 1u);
    EXPECT_EQ(twin->response.questions.at(0).name, "twin.test.");
  }
}

// What a closed connection still had under way must not touch the next one.
TEST_F(TcpSocket, close_aborts_the_pending_and_a_new_query_starts_clean) {
  std::size_t seen = 0;
  server_.tcp_script = [&seen](const fake_dns_server_t::request_t& r) {
    // Only the first request goes unanswered, which keeps its query pending until close.
    return ++seen == 1 ? std::vector<bytes_t>{} : std::vector<bytes_t>{answer(r)};
  };
  auto t = transport();
  outcome_t old;
  t->async_query(query("a.test"), old.callback());
  ASSERT_TRUE(run_until(io_, [&] { return server_.tcp_requests.size() == 1; }));
  t->close();
  // Close only schedules the completion, so a caller is not called back from inside its own call.
  EXPECT_FALSE(old.done()) << "completions come from the event loop";
  outcome_t fresh;
  // Started before the aborted query has completed, so the old connection's last events and the
  // new connection overlap in the loop.
  t->async_query(query("b.test"), fresh.callback());
  ASSERT_TRUE(run_until(io_, [&] { return old.done() && fresh.done(); }));
  EXPECT_EQ(*old.ec, boost::asio::error::operation_aborted);
  EXPECT_FALSE(*fresh.ec);
  // Left-over events of the closed connection must not complete the old query a second time.
  EXPECT_EQ(old.calls, 1);
}

}  // namespace
