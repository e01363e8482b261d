#include "dns/client/query_manager.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "dns/client/fake_dns_server.hpp"
#include "dns/message_ids.hpp"
#include "dns/client/outcome.hpp"
#include "dns/dname.hpp"
#include "support/descriptors_exhausted.hpp"
#include "support/dnsmasq.hpp"

namespace {

using namespace zt::dns;
using namespace zt::dns::test;
using zt::dns::client::ns_set_t;
using zt::dns::client::query_manager_t;
using zt::dns::client::query_t;
using zt::dns::client::settings_t;
using boost::system::error_code;

enum class behaviour_t { ok, servfail, nxdomain, refused, silent, truncated };

std::shared_ptr<query_t> query(const std::string& name = "n.test") { return query_t::make(name, TYPE_A, CLASS_IN, 0x10); }

// A server at its own loopback address that behaves as told and marks the
// order in which servers were asked.
struct scripted_t {
  fake_dns_server_t server;
  int asked_at = 0;

  scripted_t(boost::asio::io_context& io, const std::string& address, behaviour_t b, int& clock) : server(io, address) {
    server.udp_script = [this, b, &clock](const fake_dns_server_t::request_t& r) {
      if (asked_at == 0) asked_at = ++clock;
      const message_t& m = r.message;
      const auto answer = std::vector<rrecord_t>{a_record(m.questions.at(0).name, server.endpoint().address().to_string())};
      switch (b) {
        case behaviour_t::ok: return std::vector<bytes_t>{serialize(reply_to(m, ERR_OK, answer))};
        case behaviour_t::servfail: return std::vector<bytes_t>{serialize(reply_to(m, ERR_SERVER_FAILURE))};
        case behaviour_t::nxdomain: return std::vector<bytes_t>{serialize(reply_to(m, ERR_NOT_EXIST))};
        case behaviour_t::refused: return std::vector<bytes_t>{serialize(reply_to(m, ERR_REFUSED))};
        case behaviour_t::truncated:
          return std::vector<bytes_t>{serialize(reply_to(m, ERR_OK, {}, flag_rd | flag_ra | flag_tc))};
        case behaviour_t::silent: break;
      }
      return std::vector<bytes_t>{};
    };
    server.tcp_script = [this](const fake_dns_server_t::request_t& r) {
      const message_t& m = r.message;
      return std::vector<bytes_t>{serialize(
          reply_to(m, ERR_OK, {a_record(m.questions.at(0).name, server.endpoint().address().to_string())}))};
    };
  }
};

// A silent server at 127.0.0.1, then one at 127.0.0.2 that answers.
struct silent_then_ok_t {
  scripted_t first;
  scripted_t second;
  std::shared_ptr<ns_set_t> set;

  silent_then_ok_t(boost::asio::io_context& io, int& clock)
      : first(io, "127.0.0.1", behaviour_t::silent, clock),
        second(io, "127.0.0.2", behaviour_t::ok, clock),
        set(ns_set_t::create(first.server.endpoint())) {
    set->add(second.server.endpoint().address(), second.server.endpoint().port());
  }
};

class QueryManager : public ::testing::Test {
protected:
  QueryManager() {
    settings_.attempts = 0;
    settings_.udp_timeout = 1;
  }

  // Starts a query over the pair and runs until it waits on the silent one.
  bool start_on_silent(query_manager_t& manager, silent_then_ok_t& servers, outcome_t& out) {
    manager.async_query(servers.set, query(), out.callback());
    return run_until(io_, [&] { return servers.first.asked_at != 0; });
  }

  boost::asio::io_context io_;
  settings_t settings_;
  int clock_ = 0;
};

// Servers at 127.0.0.1, .2 ... in the set's order; each behaves as its case
// says.
TEST_F(QueryManager, failover_table) {
  using b = behaviour_t;
  struct case_t {
    const char* what;
    std::vector<behaviour_t> servers;
    error_code expected;
    std::vector<int> asked;  // order in which each server was asked, 0 never
    int answered_by;         // server whose address the answer holds, -1 none
    bool tcp;
  };
  const case_t cases[] = {
      {"first answers", {b::ok, b::ok}, {}, {1, 0}, 0, false},
      {"server failure, then OK", {b::servfail, b::ok}, {}, {1, 2}, 1, false},
      {"NXDOMAIN stops", {b::nxdomain, b::ok}, make_error_code(ERR_NOT_EXIST), {1, 0}, -1, false},
      {"REFUSED stops", {b::refused, b::ok}, make_error_code(ERR_REFUSED), {1, 0}, -1, false},
      {"no answer moves on", {b::silent, b::ok}, {}, {1, 2}, 1, false},
      {"every server fails", {b::servfail, b::servfail}, make_error_code(ERR_SERVER_FAILURE), {1, 2}, -1, false},
      {"no server answers", {b::silent, b::silent}, client::system_error_code(ETIMEDOUT), {1, 2}, -1, false},
      {"truncated asks the same server over TCP", {b::truncated, b::ok}, {}, {1, 0}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_ = 0;
    std::vector<std::unique_ptr<scripted_t>> servers;
    auto set = ns_set_t::create();
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      servers.push_back(std::make_unique<scripted_t>(io_, "127.0.0." + std::to_string(i + 1), c.servers[i], clock_));
      set->add(servers.back()->server.endpoint().address(), servers.back()->server.endpoint().port());
    }
    auto manager = query_manager_t::create(io_, settings_);
    auto q = query();
    outcome_t out;
    manager->async_query(set, q, out.callback());
    manager.reset();  // the query keeps it
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    EXPECT_EQ(*out.ec, c.expected) << out.ec->message();
    for (std::size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(servers[i]->asked_at, c.asked[i]) << i;
    if (c.answered_by >= 0) {
      ASSERT_EQ(q->response.answers.size(), 1u);
      EXPECT_EQ(std::dynamic_pointer_cast<a_rrdata_t>(q->response.answers[0].data)->address.to_string(),
                "127.0.0." + std::to_string(c.answered_by + 1));
    }
    EXPECT_EQ(servers[0]->server.tcp_requests.size(), c.tcp ? 1u : 0u);
    if (c.tcp) {
      EXPECT_EQ(servers[0]->server.tcp_requests[0].message.id, q->id()) << "one id everywhere";
    }
  }
}

TEST_F(QueryManager, truncation_is_the_answer_when_tcp_retry_is_off) {
  scripted_t s(io_, "127.0.0.1", behaviour_t::truncated, clock_);
  settings_.tcp_on_truncation = false;
  auto manager = query_manager_t::create(io_, settings_);
  auto q = query();
  outcome_t out;
  manager->async_query(ns_set_t::create(s.server.endpoint()), q, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
  EXPECT_NE(q->response.flags & flag_tc, 0);
  EXPECT_TRUE(s.server.tcp_requests.empty());
}

TEST_F(QueryManager, servers_are_asked_in_address_order_and_ipv6_only_when_on) {
  std::vector<std::unique_ptr<scripted_t>> servers;
  auto set = ns_set_t::create();
  for (const char* address : {"::1", "127.0.0.3", "127.0.0.2", "127.0.0.1"}) {
    servers.push_back(std::make_unique<scripted_t>(io_, address, behaviour_t::servfail, clock_));
    set->add(servers.back()->server.endpoint().address(), servers.back()->server.endpoint().port());
  }
  auto manager = query_manager_t::create(io_, settings_);
  outcome_t out;
  manager->async_query(set, query(), out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_EQ(*out.ec, make_error_code(ERR_SERVER_FAILURE));
  EXPECT_EQ(servers[3]->asked_at, 1);
  EXPECT_EQ(servers[2]->asked_at, 2);
  EXPECT_EQ(servers[1]->asked_at, 3);
  EXPECT_EQ(servers[0]->asked_at, 0) << "IPv6 is off by default";
}

TEST_F(QueryManager, a_set_that_cannot_be_used) {
  auto manager = query_manager_t::create(io_, settings_);
  outcome_t empty;
  manager->async_query(ns_set_t::create(), query(), empty.callback());
  EXPECT_FALSE(empty.done()) << "posted";
  ASSERT_TRUE(run_until(io_, [&] { return empty.done(); }));
  EXPECT_EQ(empty.ec->value(), EINVAL);

  outcome_t v6_only;
  auto set = ns_set_t::create("::1", 53);
  set->add("fe80::1", 53);
  manager->async_query(set, query(), v6_only.callback());
  EXPECT_TRUE(v6_only.done()) << "inside the call: no server's family is on";
  EXPECT_EQ(v6_only.ec->value(), ENOPROTOOPT);
}

// Each query of a family takes the next UDP transport of the pool.
TEST_F(QueryManager, udp_transports_are_used_in_turn) {
  scripted_t s(io_, "127.0.0.1", behaviour_t::ok, clock_);
  settings_.udp_sockets = 3;
  auto manager = query_manager_t::create(io_, settings_);
  std::vector<unsigned short> ports;
  for (int i = 0; i < 4; ++i) {
    outcome_t out;
    manager->async_query(s.server.endpoint(), query(), out.callback());
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    ports.push_back(s.server.udp_requests.back().from.port());
  }
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_NE(ports[0], ports[2]);
  EXPECT_EQ(ports[3], ports[0]);
}

// Cap 2: a third connection is added without eviction; a fourth first drops
// a closed one; a fifth, with every connection open, closes a random one.
TEST_F(QueryManager, tcp_connections_are_capped) {
  settings_.tcp_connections = 2;
  std::vector<std::unique_ptr<scripted_t>> servers;
  for (int i = 1; i <= 5; ++i)
    servers.push_back(std::make_unique<scripted_t>(io_, "127.0.0." + std::to_string(i), behaviour_t::truncated, clock_));
  servers[0]->server.tcp_hang_up = true;  // its connection ends closed
  auto manager = query_manager_t::create(io_, settings_);
  auto ask = [&](int i) {
    outcome_t out;
    manager->async_query(servers[static_cast<std::size_t>(i)]->server.endpoint(), query(), out.callback());
    EXPECT_TRUE(run_until(io_, [&] { return out.done(); }));
    return *out.ec;
  };
  EXPECT_TRUE(ask(0));  // the hang-up
  EXPECT_FALSE(ask(1));
  EXPECT_FALSE(ask(2));
  EXPECT_FALSE(ask(3));
  run_until(io_, [] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(servers[1]->server.tcp_closed + servers[2]->server.tcp_closed, 0) << "the closed one went first";
  EXPECT_FALSE(ask(4));
  ASSERT_TRUE(run_until(io_, [&] {
    return servers[1]->server.tcp_closed + servers[2]->server.tcp_closed + servers[3]->server.tcp_closed == 1;
  }));
}

// stop() closes every transport; a query waiting on its first server goes on
// to the second over a new socket.
TEST_F(QueryManager, after_stop_a_query_goes_on_to_its_next_server) {
  settings_.udp_timeout = 60;
  silent_then_ok_t servers(io_, clock_);
  auto manager = query_manager_t::create(io_, settings_);
  outcome_t out;
  ASSERT_TRUE(start_on_silent(*manager, servers, out));
  manager->stop();
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(servers.second.asked_at, 2);
}

// After shutdown nothing new is opened: the query ends with its current
// attempt, and the loop runs out of work.
TEST_F(QueryManager, after_shutdown_queries_end_without_further_servers) {
  settings_.udp_timeout = 600;
  silent_then_ok_t servers(io_, clock_);
  auto manager = query_manager_t::create(io_, settings_);
  outcome_t out;
  ASSERT_TRUE(start_on_silent(*manager, servers, out));
  manager->shutdown();
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_EQ(*out.ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(servers.second.asked_at, 0);
}

// On the way to a later server a socket that cannot be opened is that
// server's error; for the first server it is raised to the caller.
TEST_F(QueryManager, a_socket_that_cannot_be_opened) {
  if (!vx::test::descriptors_exhausted_t::usable()) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  silent_then_ok_t servers(io_, clock_);
  auto manager = query_manager_t::create(io_, settings_);
  outcome_t out;
  ASSERT_TRUE(start_on_silent(*manager, servers, out));
  {
    vx::test::descriptors_exhausted_t exhausted;
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    EXPECT_EQ(out.ec->value(), EMFILE);
    auto fresh = query_manager_t::create(io_, settings_);
    outcome_t never;
    try {
      fresh->async_query(servers.set, query(), never.callback());
      ADD_FAILURE() << "no error raised";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code().value(), EMFILE);
    }
    EXPECT_FALSE(never.done());
  }
  // The empty slot is filled by a later query.
  outcome_t later;
  manager->async_query(servers.set, query(), later.callback());
  ASSERT_TRUE(run_until(io_, [&] { return later.done(); }));
  EXPECT_FALSE(*later.ec);
}

// Two queries that draw one id, on one UDP socket (a pool of one) or, after
// truncated answers, on the one TCP connection to their server: both are
// answered, each with its own record.
TEST_F(QueryManager, two_queries_that_draw_one_id_are_both_answered) {
  struct case_t {
    const char* what;
    std::uint64_t udp_sockets;
    bool truncated;
  };
  const case_t cases[] = {{"one UDP socket", 1, false}, {"the TCP connection", 20, true}};
  const auto address_of = [](const message_t& m) {
    return m.questions.at(0).name.rfind("first.test", 0) == 0 ? "10.0.0.1" : "10.0.0.2";
  };
  const auto answer = [&](const fake_dns_server_t::request_t& r) {
    return serialize(reply_to(r.message, ERR_OK, {a_record(r.message.questions.at(0).name, address_of(r.message))}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_dns_server_t server(io_);
    std::vector<fake_dns_server_t::request_t> truncated;
    server.udp_script = [&](const fake_dns_server_t::request_t& r) {
      if (!c.truncated) return std::vector<bytes_t>{answer(r)};
      // Both truncated answers go back together, so that both queries are
      // on the TCP connection before either is answered there.
      truncated.push_back(r);
      if (truncated.size() == 2)
        for (const auto& held : truncated)
          server.send_udp(serialize(reply_to(held.message, ERR_OK, {}, flag_rd | flag_ra | flag_tc)), held.from);
      return std::vector<bytes_t>{};
    };
    server.tcp_script = [&](const fake_dns_server_t::request_t& r) { return std::vector<bytes_t>{answer(r)}; };
    settings_.udp_sockets = c.udp_sockets;
    auto manager = query_manager_t::create(io_, settings_);
    message_ids_t ids([] { return std::uint16_t{0x4242}; });
    auto first = query("first.test");
    auto second = query("second.test");
    outcome_t a, b;
    manager->async_query(ns_set_t::create(server.endpoint()), first, a.callback());
    manager->async_query(ns_set_t::create(server.endpoint()), second, b.callback());
    ASSERT_TRUE(run_until(io_, [&] { return a.done() && b.done(); }));
    EXPECT_FALSE(*a.ec) << a.ec->message();
    EXPECT_FALSE(*b.ec) << b.ec->message();
    for (const auto& q : {first, second}) {
      ASSERT_EQ(q->response.answers.size(), 1u);
      EXPECT_EQ(std::dynamic_pointer_cast<a_rrdata_t>(q->response.answers[0].data)->address.to_string(),
                address_of(q->request));
    }
    const auto& over = c.truncated ? server.tcp_requests : server.udp_requests;
    ASSERT_EQ(over.size(), 2u);
    for (const auto& r : over) EXPECT_EQ(r.message.id, 0x4242);
    EXPECT_EQ(server.tcp_connections, c.truncated ? 1 : 0);
  }
}

// A server that misbehaves at random while queries draw ids from a range of
// three: it answers never, twice, under a wrong id, from another port, with
// TC, cut short, or later with the reply to another request of the same id;
// over TCP also out of order and with frames too short for an id. Every
// query completes exactly once, none with a reply to another question, and
// nothing is left behind. Three such servers, each with its own manager, run
// side by side.
TEST_F(QueryManager, a_misbehaving_server_answers_no_query_with_another_ones_reply) {
  settings_.attempts = 1;
  settings_.tcp_timeout = 1;
  settings_.tcp_connect_timeout = 1;
  settings_.tcp_idle_timeout = 1;
  // A few queries under each id on each socket: enough to clash, few enough
  // that those waiting for an id behind a silent server do not wait long.
  settings_.udp_sockets = 6;
  constexpr int queries = 40;
  const auto answer_of = [](const message_t& m, std::uint16_t flags = flag_rd | flag_ra) {
    return serialize(reply_to(m, ERR_OK, {a_record(m.questions.at(0).name, "10.0.0.1")}, flags));
  };
  struct run_t {
    explicit run_t(boost::asio::io_context& io, unsigned seed) : server(io), other(io), random(seed) {}
    fake_dns_server_t server;
    fake_dns_server_t other;
    std::mt19937 random;
    std::vector<message_t> held;
    std::vector<message_t> held_tcp;
    std::shared_ptr<query_manager_t> manager;
    std::map<const query_t*, int> calls;
    int done = 0;
    int foreign = 0;
    std::vector<std::shared_ptr<query_t>> made;
  };
  std::uint16_t drawn = 0;
  message_ids_t ids([&drawn] { return static_cast<std::uint16_t>(drawn++ % 3); });
  std::vector<std::unique_ptr<run_t>> runs;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    runs.push_back(std::make_unique<run_t>(io_, seed));
    run_t& run = *runs.back();
    const auto pick = [&run](unsigned n) { return run.random() % n; };
    run.server.udp_script = [&run, pick, answer_of](const fake_dns_server_t::request_t& r) {
      std::vector<bytes_t> out;
      message_t wrong_id = r.message;
      wrong_id.id = static_cast<std::uint16_t>(wrong_id.id + 1);
      bytes_t cut = answer_of(r.message);
      cut.resize(cut.size() / 2);
      switch (pick(8)) {
        case 0: break;
        case 1: out = {answer_of(r.message), answer_of(r.message)}; break;
        case 2: out = {answer_of(wrong_id)}; break;
        case 3: run.other.send_udp(answer_of(r.message), r.from); break;
        case 4: out = {answer_of(r.message, flag_rd | flag_ra | flag_tc)}; break;
        case 5: run.held.push_back(r.message); break;
        case 6: out = {cut}; break;
        default: out = {answer_of(r.message)};
      }
      if (!run.held.empty() && pick(3) == 0) {
        out.push_back(answer_of(run.held.front()));
        run.held.erase(run.held.begin());
      }
      return out;
    };
    run.server.tcp_script = [&run, pick, answer_of](const fake_dns_server_t::request_t& r) {
      std::vector<bytes_t> out;
      switch (pick(5)) {
        case 0: run.held_tcp.push_back(r.message); break;
        case 1: out = {answer_of(r.message), answer_of(r.message)}; break;
        case 2: out = {bytes_t{0x12}}; break;
        default: out = {answer_of(r.message)};
      }
      if (!run.held_tcp.empty() && pick(2) == 0) {
        out.push_back(answer_of(run.held_tcp.back()));
        run.held_tcp.pop_back();
      }
      return out;
    };
    run.manager = query_manager_t::create(io_, settings_);
    for (int i = 0; i < queries; ++i) {
      run.made.push_back(query("q" + std::to_string(i) + ".test"));
      run.manager->async_query(ns_set_t::create(run.server.endpoint()), run.made.back(),
                               [&run](const std::shared_ptr<query_t>& q, const error_code& ec) {
                                 ++run.calls[q.get()];
                                 ++run.done;
                                 if (!ec && (q->response.questions.empty() ||
                                             !dname_equal(q->response.questions.at(0).name,
                                                          q->request.questions.at(0).name)))
                                   ++run.foreign;
                               });
    }
  }
  ASSERT_TRUE(run_until(io_, [&] {
    for (const auto& run : runs)
      if (run->done < queries) return false;
    return true;
  }));
  std::vector<std::weak_ptr<query_manager_t>> managers;
  for (unsigned seed = 1; seed <= runs.size(); ++seed) {
    SCOPED_TRACE(seed);
    run_t& run = *runs[seed - 1];
    for (const auto& q : run.made) EXPECT_EQ(run.calls[q.get()], 1) << q->request.questions.at(0).name;
    EXPECT_EQ(run.foreign, 0) << "queries answered with another question's reply";
    managers.push_back(run.manager);
  }
  runs.clear();
  io_.restart();
  io_.run_for(std::chrono::seconds(3));
  for (const auto& weak : managers) EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(io_.stopped()) << "work left behind";
}

// dnsmasq as the real server: an address, a missing name, a record set too
// large for UDP that arrives whole over TCP.
TEST_F(QueryManager, against_dnsmasq) {
  if (!vx::test::dnsmasq_t::available()) GTEST_SKIP() << "dnsmasq is not installed";
  std::string records = "host-record=node1.example.test,10.0.0.1\n";
  for (int i = 0; i < 40; ++i)
    records += "srv-host=_big._tcp.example.test,big" + std::to_string(i) + ".example.test," + std::to_string(7000 + i) + ",1,1\n";
  vx::test::dnsmasq_t dnsmasq(records);
  auto set = ns_set_t::create(dnsmasq.address(), dnsmasq.port());
  auto manager = query_manager_t::create(io_, settings_);

  auto a = query("node1.example.test");
  auto missing = query("missing.example.test");
  auto big = query_t::make("_big._tcp.example.test", TYPE_SRV, CLASS_IN, 0x10);
  outcome_t out_a, out_missing, out_big;
  manager->async_query(set, a, out_a.callback());
  manager->async_query(set, missing, out_missing.callback());
  manager->async_query(set, big, out_big.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out_a.done() && out_missing.done() && out_big.done(); }));
  EXPECT_FALSE(*out_a.ec);
  ASSERT_EQ(a->response.answers.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<a_rrdata_t>(a->response.answers[0].data)->address.to_string(), "10.0.0.1");
  EXPECT_EQ(*out_missing.ec, make_error_code(ERR_NOT_EXIST));
  EXPECT_FALSE(*out_big.ec);
  EXPECT_EQ(big->response.answers.size(), 40u);
  EXPECT_EQ(big->response.flags & flag_tc, 0) << "the TCP answer is whole";
}

}  // namespace
