#include "dns/client/udp_socket.hpp"

#include <cerrno>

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
using zt::dns::client::udp_socket_t;
using boost::system::error_code;

class UdpSocket : public ::testing::Test {
protected:
  UdpSocket() : server_(io_) { settings_.udp_timeout = 1; }

  std::shared_ptr<udp_socket_t> transport() { return udp_socket_t::create(io_, AF_INET, settings_); }
  std::shared_ptr<query_t> query(const std::string& name = "n.test") { return query_t::make(name, TYPE_A, CLASS_IN, 0x10); }
  static std::vector<bytes_t> answer(const fake_dns_server_t::request_t& r) {
    return {serialize(reply_to(r.message, ERR_OK, {a_record(r.message.questions.at(0).name, "10.0.0.1")}))};
  }

  boost::asio::io_context io_;
  fake_dns_server_t server_;
  settings_t settings_;
};

TEST_F(UdpSocket, a_reply_completes_its_query) {
  server_.udp_script = answer;
  auto q = query();
  outcome_t out;
  transport()->async_query(server_.endpoint(), q, 0, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
  ASSERT_EQ(q->response.answers.size(), 1u);
  EXPECT_EQ(q->response.id, q->id());
}

TEST_F(UdpSocket, a_silent_server_gets_every_attempt_with_one_id_then_timed_out) {
  struct case_t {
    std::uint64_t attempts;
    std::size_t sent;
  };
  for (const auto& c : {case_t{2, 3}, case_t{0, 1}}) {
    SCOPED_TRACE(c.attempts);
    server_.udp_requests.clear();
    settings_.attempts = c.attempts;
    auto q = query();
    outcome_t out;
    transport()->async_query(server_.endpoint(), q, 0, out.callback());
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    EXPECT_EQ(*out.ec, boost::system::errc::timed_out);
    EXPECT_EQ(out.ec->value(), ETIMEDOUT);
    ASSERT_EQ(server_.udp_requests.size(), c.sent);
    for (const auto& r : server_.udp_requests) EXPECT_EQ(r.bytes, q->udp_request());
  }
}

// Too short, unknown id, wrong sender: all ignored, and the right reply
// still completes the query.
TEST_F(UdpSocket, datagrams_that_are_not_the_reply_are_ignored) {
  fake_dns_server_t other(io_);
  auto q = query();
  server_.udp_script = [&](const fake_dns_server_t::request_t& r) {
    const bytes_t right = answer(r)[0];
    bytes_t unknown = right;
    unknown[1] ^= 0xFF;
    other.send_udp(right, r.from);
    return std::vector<bytes_t>{{}, {right[0]}, unknown, right};
  };
  auto t = transport();
  outcome_t out;
  t->async_query(server_.endpoint(), q, 0, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(out.calls, 1);

  // A late copy of the reply finds nothing pending; the transport goes on.
  server_.send_udp(answer(server_.udp_requests.at(0))[0], server_.udp_requests.at(0).from);
  auto next = query("m.test");
  outcome_t second;
  server_.udp_script = answer;
  t->async_query(server_.endpoint(), next, 0, second.callback());
  ASSERT_TRUE(run_until(io_, [&] { return second.done(); }));
  EXPECT_FALSE(*second.ec);
  EXPECT_EQ(out.calls, 1);
}

TEST_F(UdpSocket, a_late_reply_to_an_earlier_transmission_answers) {
  settings_.attempts = 3;
  server_.udp_script = [](const fake_dns_server_t::request_t&) { return std::vector<bytes_t>{}; };
  auto q = query();
  outcome_t out;
  transport()->async_query(server_.endpoint(), q, 0, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return server_.udp_requests.size() == 2; }));
  server_.send_udp(answer(server_.udp_requests.at(0))[0], server_.udp_requests.at(0).from);
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
}

TEST_F(UdpSocket, replies_that_do_not_decode_fail_their_query_without_retry) {
  struct case_t {
    const char* what;
    std::function<bytes_t(bytes_t)> spoil;
  };
  const case_t cases[] = {
      {"trailing byte", [](bytes_t b) { b.push_back(0); return b; }},
      {"cut short", [](bytes_t b) { b.resize(b.size() - 1); return b; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.udp_requests.clear();
    server_.udp_script = [&c](const fake_dns_server_t::request_t& r) { return std::vector<bytes_t>{c.spoil(answer(r)[0])}; };
    outcome_t out;
    transport()->async_query(server_.endpoint(), query(), 0, out.callback());
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    EXPECT_EQ(*out.ec, make_error_code(ERR_BAD_FORMAT));
    EXPECT_EQ(server_.udp_requests.size(), 1u);
  }
}

TEST_F(UdpSocket, a_truncated_reply_is_a_success) {
  server_.udp_script = [](const fake_dns_server_t::request_t& r) {
    return std::vector<bytes_t>{serialize(reply_to(r.message, ERR_OK, {}, flag_tc))};
  };
  auto q = query();
  outcome_t out;
  transport()->async_query(server_.endpoint(), q, 0, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
  EXPECT_NE(q->response.flags & flag_tc, 0);
}

TEST_F(UdpSocket, an_unencodable_name_is_a_failed_send_and_the_next_query_goes_out) {
  server_.udp_script = answer;
  auto t = transport();
  outcome_t bad, good;
  t->async_query(server_.endpoint(), query(std::string(64, 'x') + ".test"), 0, bad.callback());
  t->async_query(server_.endpoint(), query(), 0, good.callback());
  ASSERT_TRUE(run_until(io_, [&] { return bad.done() && good.done(); }));
  EXPECT_EQ(*bad.ec, make_error_code(ERR_BAD_FORMAT));
  EXPECT_FALSE(*good.ec);
  EXPECT_EQ(server_.udp_requests.size(), 1u);
}

// A query that has not gone out yet and draws an id held here towards its
// server goes out at once under a fresh id, its bytes made again with it.
TEST_F(UdpSocket, a_query_that_draws_a_held_id_goes_out_at_once_under_a_fresh_one) {
  settings_.udp_timeout = 60;
  server_.udp_script = [](const fake_dns_server_t::request_t& r) {
    if (r.message.questions.at(0).name == "first.test.") return std::vector<bytes_t>{};
    return answer(r);
  };
  auto t = transport();
  auto first = query("first.test");
  auto second = query("second.test");
  second->request.id = first->id();
  const bytes_t drawn_bytes = second->udp_request();
  outcome_t a, b;
  t->async_query(server_.endpoint(), first, 0, a.callback());
  t->async_query(server_.endpoint(), second, 0, b.callback());
  ASSERT_TRUE(run_until(io_, [&] { return b.done(); }));
  EXPECT_FALSE(*b.ec) << b.ec->message();
  EXPECT_FALSE(a.done()) << "it went out while the first was pending";
  EXPECT_NE(second->id(), first->id());
  EXPECT_NE(second->udp_request(), drawn_bytes);
  ASSERT_EQ(server_.udp_requests.size(), 2u);
  EXPECT_EQ(server_.udp_requests[1].message.id, second->id());
  EXPECT_EQ(second->response.questions.at(0).name, "second.test.");
  t->close();
  ASSERT_TRUE(run_until(io_, [&] { return a.done(); }));
}

// Two queries that keep one id (a source of one id leaves no other): the
// later one goes out only once the earlier one has ended, however it ends (a
// reply, a reply to its re-send, a send that failed), and each gets its own
// answer.
TEST_F(UdpSocket, a_query_that_keeps_a_held_id_goes_out_once_that_one_has_ended) {
  struct case_t {
    const char* what;
    std::string first_name;
    std::size_t unanswered;  // transmissions of the first left without a reply
    error_code first_outcome;
    std::vector<std::string> sent;
  };
  const std::string unencodable = std::string(64, 'x') + ".test";
  const case_t cases[] = {
      {"answered", "first.test", 0, {}, {"first.test.", "second.test."}},
      {"answered after a re-send", "first.test", 1, {}, {"first.test.", "first.test.", "second.test."}},
      {"its send failed", unencodable, 0, make_error_code(ERR_BAD_FORMAT), {"second.test."}},
  };
  settings_.attempts = 1;
  const auto ids = message_ids_t::always(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.udp_requests.clear();
    std::size_t first_seen = 0;
    server_.udp_script = [&](const fake_dns_server_t::request_t& r) {
      const bool first = r.message.questions.at(0).name == "first.test.";
      if (first && ++first_seen <= c.unanswered) return std::vector<bytes_t>{};
      return answer(r);
    };
    auto t = transport();
    auto first = query(c.first_name);
    auto second = query("second.test");
    outcome_t a, b;
    t->async_query(server_.endpoint(), first, 0, a.callback());
    t->async_query(server_.endpoint(), second, 0, b.callback());
    ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
    EXPECT_EQ(*a.ec, c.first_outcome);
    EXPECT_FALSE(*b.ec);
    if (!c.first_outcome) {
      EXPECT_EQ(first->response.questions.at(0).name, "first.test.");
    }
    EXPECT_EQ(second->response.questions.at(0).name, "second.test.");
    std::vector<std::string> sent;
    for (const auto& r : server_.udp_requests) {
      sent.push_back(r.message.questions.at(0).name);
      EXPECT_EQ(r.message.id, 7);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// The query that waited for an id goes out the moment the earlier one ends,
// to the same server: a second copy of the earlier reply, or the reply to the
// earlier query's other transmission, arrives after that under the id and
// from the server. It is not this query's answer.
TEST_F(UdpSocket, a_late_reply_to_the_query_that_held_the_id_does_not_answer_the_one_that_waited) {
  struct case_t {
    const char* what;
    std::size_t first_sent;  // transmissions of the first query
    bool copy_with_reply;    // the late copy follows the first reply at once
  };
  const case_t cases[] = {
      {"the reply came twice at once", 1, true},
      {"a copy of the reply comes just before the right one", 1, false},
      {"a slow server answers both transmissions", 2, false},
  };
  settings_.attempts = 1;
  const auto ids = message_ids_t::always(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server of its own, so that nothing of a case reaches the next.
    fake_dns_server_t server(io_);
    std::vector<fake_dns_server_t::request_t> first_seen;
    server.udp_script = [&](const fake_dns_server_t::request_t& r) {
      if (r.message.questions.at(0).name == "first.test.") {
        first_seen.push_back(r);
        if (first_seen.size() < c.first_sent) return std::vector<bytes_t>{};
        std::vector<bytes_t> out = answer(first_seen.front());
        if (c.copy_with_reply) out.push_back(out.front());
        return out;
      }
      std::vector<bytes_t> out;
      if (!c.copy_with_reply) out = answer(first_seen.back());
      out.push_back(serialize(reply_to(r.message, ERR_OK, {a_record("second.test.", "10.0.0.2")})));
      return out;
    };
    auto t = transport();
    auto first = query("first.test");
    auto second = query("second.test");
    outcome_t a, b;
    t->async_query(server.endpoint(), first, 0, a.callback());
    t->async_query(server.endpoint(), second, 0, b.callback());
    ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
    EXPECT_FALSE(*a.ec);
    EXPECT_FALSE(*b.ec);
    ASSERT_EQ(second->response.questions.size(), 1u);
    EXPECT_EQ(second->response.questions.at(0).name, "second.test.");
    ASSERT_EQ(second->response.answers.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<a_rrdata_t>(second->response.answers[0].data)->address.to_string(),
              "10.0.0.2");
  }
}

// Replies are matched by id and sender: a query to a server that answers
// does not wait for one of the same id to another, silent, server.
TEST_F(UdpSocket, a_query_does_not_wait_for_one_of_its_id_to_another_server) {
  settings_.udp_timeout = 60;
  settings_.attempts = 0;
  fake_dns_server_t silent(io_);
  server_.udp_script = answer;
  const auto ids = message_ids_t::always(7);
  auto stuck = query("stuck.test");
  auto twin = query("twin.test");
  auto t = transport();
  outcome_t a, b;
  t->async_query(silent.endpoint(), stuck, 0, a.callback());
  t->async_query(server_.endpoint(), twin, 0, b.callback());
  // Not waiting, it is answered at once; waiting, it would be for a minute.
  EXPECT_TRUE(run_until(io_, [&] { return b.done(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(a.done());
  t->close();
  ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
  EXPECT_FALSE(*b.ec) << b.ec->message();
  EXPECT_EQ(twin->response.questions.at(0).name, "twin.test.");
}

TEST_F(UdpSocket, close_aborts_what_waits_and_later_sends_fail) {
  settings_.udp_timeout = 60;
  auto t = transport();
  outcome_t waiting;
  t->async_query(server_.endpoint(), query(), 0, waiting.callback());
  ASSERT_TRUE(run_until(io_, [&] { return server_.udp_requests.size() == 1; }));
  t->close();
  ASSERT_TRUE(run_until(io_, [&] { return waiting.done(); }));
  EXPECT_EQ(*waiting.ec, boost::asio::error::operation_aborted);
  outcome_t later;
  t->async_query(server_.endpoint(), query(), 0, later.callback());
  ASSERT_TRUE(run_until(io_, [&] { return later.done(); }));
  EXPECT_EQ(*later.ec, boost::asio::error::bad_descriptor);
}

// A query waiting for its id when the transport closes is not lost: it goes
// out once the id is free, and its send fails as every later send does.
TEST_F(UdpSocket, close_also_ends_a_query_that_waits_for_its_id) {
  settings_.udp_timeout = 60;
  auto t = transport();
  const auto ids = message_ids_t::always(7);
  auto first = query("first.test");
  auto twin = query("twin.test");
  outcome_t waiting, twin_out;
  t->async_query(server_.endpoint(), first, 0, waiting.callback());
  t->async_query(server_.endpoint(), twin, 0, twin_out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return server_.udp_requests.size() == 1; }));
  t->close();
  ASSERT_TRUE(run_until(io_, [&] { return waiting.done() && twin_out.done(); }));
  EXPECT_EQ(*waiting.ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(*twin_out.ec, boost::asio::error::bad_descriptor);
}

TEST_F(UdpSocket, fail_all_completes_every_pending_query) {
  settings_.udp_timeout = 60;
  auto t = transport();
  outcome_t a, b;
  t->async_query(server_.endpoint(), query(), 0, a.callback());
  t->async_query(server_.endpoint(), query(), 0, b.callback());
  ASSERT_TRUE(run_until(io_, [&] { return server_.udp_requests.size() == 2; }));
  t->fail_all(boost::asio::error::connection_refused);
  EXPECT_EQ(*a.ec, boost::asio::error::connection_refused);
  EXPECT_EQ(*b.ec, boost::asio::error::connection_refused);
}

// The transport lives on while it has work, without its owner's reference.
TEST_F(UdpSocket, a_dropped_transport_finishes_its_queries) {
  server_.udp_script = answer;
  outcome_t out;
  transport()->async_query(server_.endpoint(), query(), 0, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
}

}  // namespace
