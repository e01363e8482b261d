/*
 * Checks the resolver that turns a service, protocol and domain into an ordered list of endpoints,
 * by asking for SRV records and then for the AAAA and A records of their targets. The weight
 * ordering is tested alone with scripted draws. The other tests run against a scripted name server
 * in a private network namespace: resolve is called, the shared io_context is run until the
 * callback has filled a resolved_t, and the endpoints, queries or log lines are compared. The last
 * tests make sockets unavailable or destroy the resolver while a query is pending.
 */
#include "dns/service_resolver.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/log_sink.hpp"
#include "dns/client/fake_dns_server.hpp"
#include "dns/message_ids.hpp"
#include "dns/dname.hpp"
#include "support/descriptors_exhausted.hpp"
#include "support/dnsmasq.hpp"

namespace {

using namespace zt::dns::test;
using vx::dns::order_by_weight;
using vx::dns::randomizer_t;
using vx::dns::service_resolver_t;
using zt::dns::ERR_NOT_EXIST;

// Hands out scripted draws and records each bound asked for.
struct draws_t {
  std::vector<std::uint16_t> values;
  std::vector<std::uint16_t> bounds;
  // The returned function refers to this object, which therefore has to outlive it. Once the
  // script is used up, the draws are 0.
  randomizer_t randomizer() {
    return [this](std::uint16_t n) {
      bounds.push_back(n);
      const std::uint32_t v = values.empty() ? 0 : values.front();
      if (!values.empty()) values.erase(values.begin());
      // The bound is widened first, so that for 65535 the modulus is 65536 and does not wrap to 0.
      return static_cast<std::uint16_t>(v % (std::uint32_t{n} + 1));  // as the real source: 0 to n
    };
  }
};

// Compares the bounds as well as the order, because they show which weights were still in play at
// each draw. For {10, 20} the first bound is 29, standing for draws 1 to 30. A draw of 10 counts
// as 11, passes the first weight and picks the second entry; the 10 that is left then gives bound
// 9.
TEST(OrderByWeight, table) {
  struct case_t {
    const char* what;
    std::vector<std::uint16_t> weights;
    std::vector<std::uint16_t> draws;
    std::vector<std::size_t> order;
    std::vector<std::uint16_t> bounds;
  };
  // While a zero weight remains, the bound is the total itself and a draw of 0 picks a zero entry,
  // the last one first. In {3, 0, 2, 0} this gives entries 3 and 1 with bound 5 each, then entry 0
  // with bound 4 and entry 2 with bound 1. Totals are kept in 16 bits: 40000 + 40000 becomes
  // 14464, so the first bound is 14463.
  const case_t cases[] = {
      {"all zero come out in reverse", {0, 0, 0}, {0, 0, 0}, {2, 1, 0}, {0, 0, 0}},
      {"all zero whatever the draws", {0, 0, 0}, {5, 9, 1}, {2, 1, 0}, {0, 0, 0}},
      {"zero first only on a draw of 0", {0, 5}, {0, 0}, {0, 1}, {5, 4}},
      {"zero weight loses the draw", {0, 5}, {3, 0}, {1, 0}, {5, 0}},
      {"no zero: draws over 1..total", {10, 20}, {0, 0}, {0, 1}, {29, 19}},
      {"no zero: the second on a draw past the first", {10, 20}, {10, 0}, {1, 0}, {29, 9}},
      {"sums wrap at 16 bits", {40000, 40000}, {14463, 0}, {0, 1}, {14463, 39999}},
      {"sums wrap, first always", {40000, 40000}, {0, 0}, {0, 1}, {14463, 39999}},
      {"zeros ahead of weights", {3, 0, 2, 0}, {0, 0, 0, 0}, {3, 1, 0, 2}, {5, 5, 4, 1}},
      {"a draw past every wrapped sum takes the last", {65535, 1}, {0, 0}, {1, 0}, {65535, 65534}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    draws_t draws{c.draws, {}};
    EXPECT_EQ(order_by_weight(c.weights, draws.randomizer()), c.order);
    EXPECT_EQ(draws.bounds, c.bounds);
  }
}

// The bound itself is a permitted result, so a bound of 0 leaves 0 as the only answer.
TEST(OrderByWeight, the_clock_seeded_source_stays_in_bounds) {
  const auto random = vx::dns::make_randomizer();
  for (std::uint16_t n : {0, 1, 7, 65535}) {
    for (int i = 0; i < 200; ++i) EXPECT_LE(random(n), n);
  }
  EXPECT_EQ(random(0), 0);
}

TEST(ServiceResolverSettings, from_the_resolver_file) {
  vx::dns::config_t config;
  auto s = service_resolver_t::settings_for(&config);
  EXPECT_EQ(s.attempts, 3u);
  EXPECT_EQ(s.udp_timeout, 10u);
  EXPECT_EQ(s.tcp_timeout, 30u);
  EXPECT_EQ(s.tcp_connect_timeout, 30u);
  EXPECT_EQ(s.tcp_idle_timeout, 60u);
  EXPECT_EQ(s.udp_sockets, 20u);
  EXPECT_EQ(s.tcp_connections, 10u);
  EXPECT_TRUE(s.ipv4);
  EXPECT_FALSE(s.ipv6);
  EXPECT_TRUE(s.tcp_on_truncation);
  // The timeout from the file applies to both the UDP and the TCP query time, while the TCP
  // connect timeout keeps its own value.
  config.attempts = 1;
  config.timeout = 4;
  s = service_resolver_t::settings_for(&config);
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.udp_timeout, 4u);
  EXPECT_EQ(s.tcp_timeout, 4u);
  EXPECT_EQ(s.tcp_connect_timeout, 30u);
}

// Collects the outcome of one resolution. The callback writes through a pointer to this object, so
// it must stay alive and in place while the resolution is pending. Several objects can share one
// order vector, in which their tags then show who was called first.
struct resolved_t {
  int calls = 0;
  std::exception_ptr error;
  service_resolver_t::results_t results;
  std::vector<int>* order = nullptr;
  int tag = 0;

  service_resolver_t::callback_t callback() {
    return [this](std::exception_ptr e, const service_resolver_t::results_t& r) {
      ++calls;
      error = e;
      results = r;
      if (order) order->push_back(tag);
    };
  }
  bool done() const { return calls > 0; }
  // Gives each result as "host address:port", with IPv6 addresses in brackets so that the port
  // stays distinct.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& r : results) {
      const auto& a = r.endpoint.address();
      out.push_back(r.host + " " + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                    std::to_string(r.endpoint.port()));
    }
    return out;
  }
  // Rethrows the stored exception to read its message, and gives an empty string if there is none.
  // Only system_error is caught; an exception of another type leaves this function and fails the
  // test.
  std::string error_text() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.what();
    }
    return "";
  }
};

// The resolver asks port 53: each test runs in a network namespace of its
// own with a scripted name server at 127.0.0.1:53.
class ServiceResolver : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before the server is created, since port 53 is to be bound inside the private
    // namespace. After a skip the test body does not run and server_ stays null.
    if (!vx::test::enter_private_network()) GTEST_SKIP() << "no network namespace";
    server_ = std::make_unique<fake_dns_server_t>(io_, "127.0.0.1", 53);
    server_->udp_script = [this](const fake_dns_server_t::request_t& r) { return answer(r.message); };
    config_.nameservers = {boost::asio::ip::make_address("127.0.0.1")};
    // Replaces the default retry count and wait, so that a query to a silent server ends soon; one
    // test below has to sit out that timeout.
    config_.attempts = 0;
    config_.timeout = 1;
    vx::util::log_threshold = 0;
    // The sink is global but writes into this fixture, so TearDown must clear it before the
    // fixture is destroyed.
    vx::util::log_sink = [this](vx::util::log_level_t level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    };
  }
  void TearDown() override { vx::util::log_sink = nullptr; }

  // Answers from `records_` by name and type, or with `rcode_for[name]`.
  std::vector<zt::dns::bytes_t> answer(const zt::dns::message_t& request) {
    const auto& q = request.questions.at(0);
    // The forced code wins over any records for the name. The map is searched by exact text, so
    // its keys need the trailing dot that the decoded question name has, unlike the record lookup,
    // which uses dname_equal.
    if (const auto it = rcode_for_.find(q.name); it != rcode_for_.end())
      return {serialize(reply_to(request, it->second))};
    // An A query for an alias thus returns the CNAME record followed by the A records of its
    // target, in one reply. Only one step is followed: an alias of an alias gets no address.
    std::vector<zt::dns::rrecord_t> answers;
    for (const auto& r : records_)
      if (zt::dns::dname_equal(r.name, q.name) && (r.type == q.type || r.type == zt::dns::TYPE_CNAME))
        answers.push_back(r);
    // An alias comes with its canonical name's records.
    for (const auto& r : records_)
      if (r.type == zt::dns::TYPE_CNAME && zt::dns::dname_equal(r.name, q.name))
        for (const auto& target : records_)
          if (target.type == q.type &&
              zt::dns::dname_equal(target.name, std::dynamic_pointer_cast<zt::dns::cname_rrdata_t>(r.data)->target))
            answers.push_back(target);
    return {serialize(reply_to(request, zt::dns::ERR_OK, answers))};
  }

  // Counts over the whole life of the server, so a test with several rounds must expect the sum of
  // all of them.
  std::size_t srv_queries() const {
    std::size_t n = 0;
    for (const auto& r : server_->udp_requests) n += r.message.questions.at(0).type == zt::dns::TYPE_SRV;
    return n;
  }

  // Declared before the server, which uses it, so that it is destroyed after the server.
  boost::asio::io_context io_;
  std::unique_ptr<fake_dns_server_t> server_;
  // Read anew for each request, so a test may replace the records between resolutions.
  std::vector<zt::dns::rrecord_t> records_;
  std::map<std::string, zt::dns::rcode_t> rcode_for_;
  vx::dns::config_t config_;
  std::vector<std::string> log_;
};

const service_resolver_t::query_t file_query{"file", "tcp", "example.test"};
// The name the resolver is expected to build from file_query: service and protocol each get an
// underscore in front of them.
const std::string file_srv = "_file._tcp.example.test";

TEST_F(ServiceResolver, equal_resolutions_share_one_query_and_one_list) {
  records_ = {srv_record(file_srv, 10, 0, 7001, "node1.example.test."), a_record("node1.example.test.", "10.0.0.1")};
  service_resolver_t resolver(io_, config_);
  std::vector<int> order;
  resolved_t first{0, nullptr, {}, &order, 1}, second{0, nullptr, {}, &order, 2};
  resolver.resolve(file_query, first.callback());
  resolver.resolve(file_query, second.callback());
  // The io_context has not run yet. The callbacks must wait for it, so a caller can finish its own
  // setup after resolve returns.
  EXPECT_FALSE(first.done()) << "after resolve returned";
  ASSERT_TRUE(run_until(io_, [&] { return first.done() && second.done(); }));
  EXPECT_EQ(srv_queries(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(first.endpoints(), (std::vector<std::string>{"node1.example.test. 10.0.0.1:7001"}));
  EXPECT_EQ(second.endpoints(), first.endpoints());

  // Another domain, or the same strings in another case, are resolutions of
  // their own.
  resolved_t other_domain, other_case;
  resolver.resolve({"file", "tcp", "example.other"}, other_domain.callback());
  resolver.resolve({"FILE", "tcp", "example.test"}, other_case.callback());
  ASSERT_TRUE(run_until(io_, [&] { return other_domain.done() && other_case.done(); }));
  // One query from the shared pair plus one for each of the two new resolutions. The upper-case
  // service is not merged, although DNS names themselves ignore case.
  EXPECT_EQ(srv_queries(), 3u);
}

TEST_F(ServiceResolver, priorities_first_then_ipv6_before_ipv4) {
  // The lower priority value goes first, whatever the weights: 10 with weight 0 comes before 20
  // with weight 100. The record of "_other" has the lowest value but belongs to another name and
  // must not appear.
  records_ = {srv_record(file_srv, 20, 100, 7020, "late.example.test."),
              srv_record(file_srv, 10, 0, 7010, "early.example.test."),
              srv_record("_other._tcp.example.test", 1, 0, 1, "early.example.test."),
              aaaa_record("early.example.test.", "fd00::1"),
              aaaa_record("early.example.test.", "fd00::2"),
              a_record("early.example.test.", "10.0.0.1"),
              a_record("late.example.test.", "10.0.0.2")};
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.endpoints(), (std::vector<std::string>{"early.example.test. [fd00::1]:7010",
                                                       "early.example.test. [fd00::2]:7010",
                                                       "early.example.test. 10.0.0.1:7010",
                                                       "late.example.test. 10.0.0.2:7020"}));
}

TEST_F(ServiceResolver, one_target_twice_expands_with_each_port_and_is_asked_once) {
  // The two targets differ only in case and in the trailing dot, so they count as one name for the
  // address queries. Each result still keeps the spelling and the port of its own SRV record.
  records_ = {srv_record(file_srv, 10, 0, 7001, "node.example.test."),
              srv_record(file_srv, 10, 0, 7002, "NODE.example.test"), a_record("node.example.test.", "10.0.0.1")};
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  // Weight 0 entries come out in reverse.
  EXPECT_EQ(out.endpoints(), (std::vector<std::string>{"NODE.example.test. 10.0.0.1:7002",
                                                       "node.example.test. 10.0.0.1:7001"}));
  EXPECT_EQ(server_->udp_requests.size(), 3u) << "SRV, AAAA and A of the one target";
}

TEST_F(ServiceResolver, targets_without_addresses_drop_out) {
  // Three ways to end up: the first target has an address, the second gets an error code although
  // an A record exists for it, and the third is an alias. The alias gives no endpoint even though
  // its reply carries the address of good.example.test.
  records_ = {srv_record(file_srv, 10, 0, 7001, "good.example.test."),
              srv_record(file_srv, 10, 0, 7002, "failing.example.test."),
              srv_record(file_srv, 10, 0, 7003, "alias.example.test."),
              a_record("good.example.test.", "10.0.0.1"),
              cname_record("alias.example.test.", "good.example.test."),
              a_record("failing.example.test.", "10.0.0.9")};
  rcode_for_["failing.example.test."] = zt::dns::ERR_SERVER_FAILURE;
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.endpoints(), (std::vector<std::string>{"good.example.test. 10.0.0.1:7001"}));
  const std::string line = "0 Cannot resolve failing.example.test.: Server Failure (ERR_SERVER_FAILURE, ServFail)";
  // Twice, because the AAAA and the A query of that target fail separately. An empty but
  // successful reply, as for the AAAA query of the good target, logs nothing.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), line), 2);
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(ServiceResolver, outcomes_without_endpoints) {
  struct case_t {
    const char* what;
    std::vector<zt::dns::rrecord_t> records;
    std::optional<zt::dns::rcode_t> rcode;
    std::string error;
  };
  // Only a failed SRV query counts as an error. A successful reply without usable SRV records, or
  // a target without an address, ends in an empty list with no error.
  const case_t cases[] = {
      {"no SRV record", {a_record(file_srv, "10.0.0.1")}, {}, ""},
      {"SRV of another name only", {srv_record("_file._tcp.other.test", 1, 1, 1, "x.test.")}, {}, ""},
      {"NXDOMAIN", {}, ERR_NOT_EXIST, "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
      {"no address", {srv_record(file_srv, 1, 1, 1, "x.example.test.")}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records_ = c.records;
    // All rows share one fixture, so a code set by an earlier row would otherwise still apply.
    rcode_for_.clear();
    if (c.rcode) rcode_for_[file_srv + "."] = *c.rcode;
    service_resolver_t resolver(io_, config_);
    resolved_t out;
    resolver.resolve(file_query, out.callback());
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
    EXPECT_EQ(out.error_text(), c.error);
    EXPECT_EQ(static_cast<bool>(out.error), !c.error.empty());
    EXPECT_TRUE(out.results.empty());
  }
}

// The one case here where the callback comes before resolve returns, which is why the io_context
// is not run. The settings switch IPv6 off, so the only name server cannot be used.
TEST_F(ServiceResolver, only_ipv6_name_servers_fail_inside_resolve) {
  config_.nameservers = {boost::asio::ip::make_address("::1")};
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(out.done());
  EXPECT_NE(out.error_text().find("Protocol not available"), std::string::npos) << out.error_text();
}

TEST_F(ServiceResolver, a_new_configuration_replaces_the_servers) {
  records_ = {srv_record(file_srv, 10, 0, 7001, "n.example.test."), a_record("n.example.test.", "10.0.0.1")};
  vx::dns::config_t elsewhere = config_;
  elsewhere.nameservers = {boost::asio::ip::make_address("127.0.0.9")};
  service_resolver_t resolver(io_, elsewhere);
  resolved_t lost;
  resolver.resolve(file_query, lost.callback());
  resolver.set_config(config_);
  resolved_t found;
  // The trailing dot makes this a different string from the pending query's domain, so it starts a
  // resolution of its own instead of joining the lost one. The name server still finds the record.
  resolver.resolve({"file", "tcp", "example.test."}, found.callback());
  ASSERT_TRUE(run_until(io_, [&] { return lost.done() && found.done(); }));
  EXPECT_NE(lost.error_text().find("timed out"), std::string::npos) << "the query kept its servers";
  EXPECT_EQ(found.results.size(), 1u);
}

// Address queries that drew one id on one socket: the one that waited goes
// out as the other ends, and a late copy of the other's reply, from the same
// server under the same id, comes first. Every target keeps both addresses.
TEST_F(ServiceResolver, a_late_copy_of_an_address_reply_does_not_cost_another_target_its_address) {
  constexpr int targets = 12;  // 24 address queries over the 20 sockets: some share one
  records_.clear();
  std::vector<std::string> expected;
  for (int i = 0; i < targets; ++i) {
    const std::string target = "t" + std::to_string(i) + ".example.test.";
    records_.push_back(srv_record(file_srv, 10, 1, 7000 + i, target));
    records_.push_back(zt::dns::test::aaaa_record(target, "fd00::" + std::to_string(i + 1)));
    records_.push_back(zt::dns::test::a_record(target, "10.0.0." + std::to_string(i + 1)));
    expected.push_back(target + " [fd00::" + std::to_string(i + 1) + "]:" + std::to_string(7000 + i));
    expected.push_back(target + " 10.0.0." + std::to_string(i + 1) + ":" + std::to_string(7000 + i));
  }
  // The last address reply sent to each port under each id, delivered once
  // more ahead of the next reply there under that id.
  std::map<std::pair<unsigned short, std::uint16_t>, zt::dns::bytes_t> sent;
  // On one port and id, the old address reply is sent first and the proper one second. The
  // resolver must see that the first answers another question and go on waiting. SRV replies are
  // not stored, so the repeated ones are always address replies.
  server_->udp_script = [&](const fake_dns_server_t::request_t& r) {
    std::vector<zt::dns::bytes_t> out;
    const auto key = std::make_pair(r.from.port(), r.message.id);
    if (const auto it = sent.find(key); it != sent.end()) out.push_back(it->second);
    const auto reply = answer(r.message);
    out.insert(out.end(), reply.begin(), reply.end());
    if (r.message.questions.at(0).type != zt::dns::TYPE_SRV) sent[key] = reply.at(0);
    return out;
  };
  // With one fixed id, two queries on the same socket cannot be told apart by id, so one has to
  // wait for the other. As 24 queries meet 20 sockets, at least 4 find theirs taken.
  zt::dns::test::message_ids_t ids([] { return std::uint16_t{7}; });
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  EXPECT_FALSE(out.error);
  auto endpoints = out.endpoints();
  // All targets have the same priority and weight, so their order depends on random draws; sorting
  // both lists leaves only the content to compare.
  std::sort(endpoints.begin(), endpoints.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(endpoints, expected);
}

// A resolution whose SRV query cannot start is forgotten: the error goes to
// the caller, and a later resolve starts afresh instead of joining it.
TEST_F(ServiceResolver, a_resolution_that_cannot_start_is_not_joined_later) {
  if (!vx::test::descriptors_exhausted_t::usable()) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  records_ = {srv_record(file_srv, 10, 0, 7001, "n.example.test."), a_record("n.example.test.", "10.0.0.1")};
  service_resolver_t resolver(io_, config_);
  resolved_t never;
  {
    vx::test::descriptors_exhausted_t exhausted;
    // The error comes straight out of resolve, so the callback must not be called as well; the
    // last check of this test confirms that.
    EXPECT_THROW(resolver.resolve(file_query, never.callback()), boost::system::system_error);
  }
  resolved_t later;
  // The same query again, after the block above has released the descriptors. Had the failed
  // resolution stayed registered, this call would join it and wait for a reply that cannot come.
  resolver.resolve(file_query, later.callback());
  ASSERT_TRUE(run_until(io_, [&] { return later.done(); }));
  EXPECT_EQ(later.results.size(), 1u);
  EXPECT_FALSE(never.done());
}

// Inside a reply handler, an address query whose socket cannot be opened is
// that target's failure; the resolution completes and the daemon goes on.
TEST_F(ServiceResolver, an_address_query_that_cannot_start_fails_alone) {
  if (!vx::test::descriptors_exhausted_t::usable()) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
  records_ = {srv_record(file_srv, 10, 0, 7001, "n.example.test."), a_record("n.example.test.", "10.0.0.1")};
  std::optional<fake_dns_server_t::request_t> held;
  // Holds the SRV request back without answering, so that the test can choose the moment at which
  // the reply arrives.
  server_->udp_script = [&held](const fake_dns_server_t::request_t& r) {
    held = r;
    return std::vector<zt::dns::bytes_t>{};
  };
  service_resolver_t resolver(io_, config_);
  resolved_t out;
  resolver.resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return held.has_value(); }));
  {
    vx::test::descriptors_exhausted_t exhausted;
    // The reply goes out over the server's socket, which is already open. The resolver handles it
    // while no descriptor is free, so its address queries fail to start; the wait has to stay
    // inside this block for that.
    server_->send_udp(answer(held->message)[0], held->from);
    ASSERT_TRUE(run_until(io_, [&] { return out.done(); }));
  }
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.results.empty());
  // One line each for the AAAA and the A query of the single target.
  EXPECT_EQ(log_.size(), 2u);
}

// Waiting callbacks are dropped, and nothing keeps the loop busy: the query
// does not go on to its next server.
TEST_F(ServiceResolver, destruction_drops_callbacks_and_leaves_no_work) {
  server_->udp_script = [](const fake_dns_server_t::request_t&) { return std::vector<zt::dns::bytes_t>{}; };
  // Far longer than the test waits, so the query is certainly still pending when the resolver is
  // destroyed. The second server is there to be tried next if the query were to go on.
  config_.timeout = 600;
  config_.nameservers.push_back(boost::asio::ip::make_address("127.0.0.2"));
  auto resolver = std::make_unique<service_resolver_t>(io_, config_);
  resolved_t out;
  resolver->resolve(file_query, out.callback());
  ASSERT_TRUE(run_until(io_, [&] { return !server_->udp_requests.empty(); }));
  resolver.reset();
  // The server's own pending receive would keep the loop running, so it has to go before the final
  // run.
  server_.reset();
  // Needed because an io_context that has stopped returns from run at once, which would make the
  // final run prove nothing.
  io_.restart();
  io_.run();  // returns once the work is gone
  EXPECT_FALSE(out.done());
}

}  // namespace
