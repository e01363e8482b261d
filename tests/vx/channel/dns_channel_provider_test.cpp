/*
 * Runs dns_channel_provider_t against a real name server, from the SRV lookup to the open channel.
 * A test describes its domains as dnsmasq lines, starts the server with serve(), and asks the
 * provider for a channel from node a. The provider looks the service up in each domain, drops the
 * endpoints its filter rejects, and tries the others until one gives a channel or none is left.
 * One io_context drives the resolver and both nodes, so callbacks arrive only while a test runs
 * the loop.
 */
#include "vx/channel/dns_channel_provider.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "io/endpoint_text.hpp"
#include "support/dnsmasq.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/provider_test_util.hpp"  // tests/vx/channel
#include "vx/discovery/own_endpoint_filter.hpp"

namespace vx::channel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using io::endpoint_text;
using link::test::node_t;
using link::test::run_until;
using test::answering_t;
using test::free_port;
using test::outcome_t;

using test::a_id;
using test::b_id;

// The minor is not 0, so that "client 5.2" in a refusal shows both numbers being taken from here.
const channel_type_t dns_type{"dns-test@vexad.invalid", 5, 2};

std::string refused_text() { return boost::system::system_error(boost::asio::error::connection_refused).what(); }

// dnsmasq lines: the service "file" over TCP in a domain, at a host and port.
std::string srv(const std::string& domain, const std::string& host, unsigned short port, int priority) {
  // The priority comes before the weight, which is fixed at 0. A lower priority is tried first, so
  // the tests set the order of the endpoints with 10, 20 and 30.
  return "srv-host=_file._tcp." + domain + "," + host + "," + std::to_string(port) + "," + std::to_string(priority) +
         ",0\n";
}
std::string host(const std::string& name, const std::string& address) {
  return "host-record=" + name + "," + address + "\n";
}

// The name server at 127.0.0.1:53 is dnsmasq, in a network namespace of this
// test process's own, where nothing but loopback is reachable.
class dns_channel_provider_test : public test::provider_test_t {
protected:
  void SetUp() override {
    if (!vx::test::enter_private_network()) GTEST_SKIP() << "no network namespace";
    if (!vx::test::dnsmasq_t::available()) GTEST_SKIP() << "no dnsmasq";
    config_.nameservers = {boost::asio::ip::make_address("127.0.0.1")};
    config_.attempts = 1;
    config_.timeout = 2;
    resolver.emplace(io, config_);
  }

  // To be called before the loop runs the lookups, since the records are handed over when dnsmasq
  // is started.
  void serve(const std::string& records) { dnsmasq.emplace(records, "127.0.0.1", 53); }

  // The filter returns true for an endpoint to keep. The null default means that no endpoint is
  // excluded.
  std::unique_ptr<dns_channel_provider_t> make_provider(std::vector<std::string> domains,
                                                        dns_channel_provider_t::filter_t filter = nullptr) {
    return std::make_unique<dns_channel_provider_t>(io, *resolver, a.connector, a.store, dns_type, "file",
                                                    std::move(domains), std::move(filter));
  }
  // The provider's own lines in the order they were logged, so that a test can compare the whole
  // course of a request and notice a missing or an extra step.
  std::vector<std::string> provider_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log.starting_with("DNS channel provider: ")) lines.push_back(line.text);
    return lines;
  }

  vx::dns::config_t config_;
  answering_t answering{dns_type.name};
  node_t a{io, a_id}, b{io, b_id};
  test::service_t service;
  // Built in SetUp, once config_ is filled in and the private network is entered; a test may
  // replace it with one configured differently.
  std::optional<vx::dns::service_resolver_t> resolver;
  std::optional<vx::test::dnsmasq_t> dnsmasq;
};

TEST_F(dns_channel_provider_test, nothing_found_in_the_listed_domains_names_them_in_order) {
  // a.test has a record whose target has no address; b.test has nothing.
  serve(srv("a.test", "ghost.a.test", 7000, 10));
  // Given out of order and with a repeat, but the error below names { a.test, b.test }: the
  // domains are sorted and each is asked once.
  auto provider = make_provider({"b.test", "a.test", "a.test"});
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  EXPECT_FALSE(outcome.done());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.what(), "Cannot find service file in domains { a.test, b.test }");
  EXPECT_TRUE(outcome.is_provider_error());
  EXPECT_EQ(outcome.code(), std::nullopt);
  // A record whose target has no address still counts as resolved, with nothing after the colon.
  // Only b.test, which has no record, is a failed lookup.
  EXPECT_EQ(log.count("DNS channel provider: resolved service file in domain a.test: "), 1);
  EXPECT_EQ(log.starting_with("DNS channel provider: cannot resolve service file in domain b.test: ").size(), 1u);
  EXPECT_EQ(provider_lines().size(), 2u);
}

TEST_F(dns_channel_provider_test, an_empty_domain_list_fails_from_the_event_loop) {
  auto provider = make_provider({});
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  EXPECT_FALSE(outcome.done());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  // With no domains nothing stands between the two spaces inside the braces.
  EXPECT_EQ(outcome.what(), "Cannot find service file in domains {  }");
  EXPECT_TRUE(outcome.is_provider_error());
}

TEST_F(dns_channel_provider_test, a_resolver_that_cannot_ask_anyone_fails_from_the_event_loop_too) {
  vx::dns::config_t ipv6_only;
  ipv6_only.nameservers = {boost::asio::ip::make_address("::1")};
  // Neither resolver has a server it can ask, so the lookup may fail at once. The failure must
  // still arrive through the loop, because a caller may not expect its callback to run before
  // get_channel has returned.
  const struct {
    const char* name;
    std::optional<vx::dns::config_t> config;
  } cases[] = {{"only IPv6 name servers", ipv6_only}, {"never configured", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass counts its own lines, so those of the pass before have to go.
    log.clear();
    // The provider of the previous pass was destroyed at the end of the loop body, so none is
    // using the resolver being replaced.
    resolver.emplace(io, c.config);
    auto provider = make_provider({"a.test"});
    outcome_t outcome;
    provider->get_channel(outcome.recorder());
    EXPECT_FALSE(outcome.done()) << "never inside get_channel";
    ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.what(), "Cannot find service file in domains { a.test }");
    EXPECT_EQ(log.starting_with("DNS channel provider: cannot resolve service file in domain a.test: ").size(), 1u);
  }
}

TEST_F(dns_channel_provider_test, the_nodes_own_endpoint_is_skipped) {
  a.listen();
  serve(srv("a.test", "self.a.test", a.endpoint().port(), 10) + host("self.a.test", "127.0.0.1"));
  const tcp::endpoint own = a.endpoint();
  // The endpoint is captured by value, so the filter does not depend on the node.
  auto provider = make_provider({"a.test"}, [own](const tcp::endpoint& e) { return e != own; });
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  // With its only endpoint filtered out, the request ends as if nothing had been found.
  EXPECT_EQ(outcome.what(), "Cannot find service file in domains { a.test }");
  // The lookup still logs the endpoint, because the filter is applied after it. No line about
  // connecting follows: the node never tries to reach itself.
  EXPECT_EQ(provider_lines(),
            (std::vector<std::string>{"DNS channel provider: resolved service file in domain a.test: self.a.test. (" +
                                          endpoint_text(own) + ")",
                                      "DNS channel provider: ignoring excluded endpoint " + endpoint_text(own)}));
  EXPECT_EQ(a.store.size(), 0u);
}

TEST_F(dns_channel_provider_test, bad_endpoints_are_tried_in_order_and_the_last_failure_is_reported) {
  b.listen();
  answering.serve(b.store);
  answering.decide = [] {
    // Major 6 against the provider's 5: the node accepts the channel, and it is the provider that
    // then refuses the version.
    return answering_t::answer_t{answering_t::answer_t::accept, make_uplink_properties({"x", 6, 0}), nullptr};
  };
  const tcp::endpoint refused(boost::asio::ip::address_v4::loopback(), free_port(io));
  // Nothing but loopback has a route in this namespace.
  const tcp::endpoint unreachable(boost::asio::ip::make_address("192.0.2.1"), 7003);
  // Three endpoints, each failing in its own way. By priority, one.a.test refuses the connection,
  // two.a.test connects but has the wrong version, and three.a.test has no route.
  serve(srv("a.test", "one.a.test", refused.port(), 10) + srv("a.test", "two.a.test", b.endpoint().port(), 20) +
        srv("a.test", "three.a.test", unreachable.port(), 30) + host("one.a.test", "127.0.0.1") +
        host("two.a.test", "127.0.0.1") + host("three.a.test", "192.0.2.1"));
  auto provider = make_provider({"a.test"});
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));

  const std::string unreachable_text =
      boost::system::system_error(boost::asio::error::network_unreachable).what();
  // The caller learns only of the last failure, with its code; the two before it are found in the
  // log alone.
  EXPECT_EQ(outcome.what(), "Cannot connect to 192.0.2.1:7003: " + unreachable_text);
  EXPECT_EQ(outcome.code(), std::optional(boost::system::error_code(boost::asio::error::network_unreachable)));
  EXPECT_EQ(provider_lines(),
            (std::vector<std::string>{
                "DNS channel provider: resolved service file in domain a.test: one.a.test. (" +
                    endpoint_text(refused) + "), two.a.test. (" + endpoint_text(b.endpoint()) +
                    "), three.a.test. (192.0.2.1:7003)",
                "DNS channel provider: cannot connect to " + endpoint_text(refused) + ": " + refused_text(),
                "DNS channel provider: connected to BBBB0002 " + endpoint_text(b.endpoint()),
                "DNS channel provider: cannot open channel " + dns_type.name + " with " +
                    endpoint_text(b.endpoint()) + ": incompatible protocol versions: uplink 6.0 client 5.2",
                "DNS channel provider: cannot connect to 192.0.2.1:7003: " + unreachable_text,
            }));
  // The refused channel is closed; the link to b stays.
  ASSERT_TRUE(run_until(io, [&] { return a.store.size() == 1 && a.store.begin()->second->link->channel_count() == 0; }));
  EXPECT_TRUE(a.store.begin()->second->link->is_open());
}

TEST_F(dns_channel_provider_test, one_domain_failing_leaves_the_endpoints_of_another) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, dns_type);
  serve(srv("b.test", "node.b.test", b.endpoint().port(), 10) + host("node.b.test", "127.0.0.1"));
  // The server has no record for a.test, so its lookup fails. That must not end the request while
  // b.test can still supply an endpoint.
  auto provider = make_provider({"a.test", "b.test"});
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_TRUE(outcome.stream);
  EXPECT_EQ(log.starting_with("DNS channel provider: cannot resolve service file in domain a.test: ").size(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return service.streams.size() == 1; }));
}

// The node listens on every address, and its own addresses cannot be taken
// once (getifaddrs fails, for instance when descriptors run out): the domain
// being filtered then fails its lookup with that error, the other domain's
// endpoint is tried, and the provider goes on serving.
TEST_F(dns_channel_provider_test, own_addresses_that_cannot_be_taken_fail_one_domains_lookup) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, dns_type);
  serve(srv("a.test", "node.a.test", b.endpoint().port(), 10) + srv("b.test", "node.b.test", b.endpoint().port(), 10) +
        host("node.a.test", "127.0.0.1") + host("node.b.test", "127.0.0.1"));
  // Built beforehand so that the same text can be looked for in the log.
  const boost::system::system_error no_list(EMFILE, boost::system::system_category(), "getifaddrs");
  // The lambdas below capture this and now by reference, and the provider's filter refers to own.
  // All three are declared before the provider, so they outlive it.
  int asked = 0;
  std::time_t now = 1;
  // Every call a new second: every call asks for the addresses again.
  vx::discovery::own_endpoint_filter_t own(
      tcp::endpoint(boost::asio::ip::address_v6::any(), b.endpoint().port()),
      [&]() -> std::vector<boost::asio::ip::address> {
        if (++asked == 1) throw no_list;
        return {boost::asio::ip::make_address("192.0.2.7")};
      },
      [&] { return now++; });
  auto provider = make_provider({"a.test", "b.test"}, [&](const tcp::endpoint& e) { return own(e); });

  outcome_t first;
  provider->get_channel(first.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done(); }));
  ASSERT_FALSE(first.error) << first.what();
  const auto failed = log.starting_with("DNS channel provider: cannot resolve service file in domain ");
  // The line is counted without naming the domain, since either lookup may be answered first.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text.find(std::string(": ") + no_list.what()), std::string::npos) << failed[0].text;

  // The next request filters again, and both domains count.
  outcome_t second;
  provider->get_channel(second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return second.done(); }));
  ASSERT_FALSE(second.error) << second.what();
  // Two domains with one endpoint each are filtered in each of the two requests, and every check
  // asks again: 2 x 2 = 4. A smaller number would mean that a domain had been left out after the
  // failure.
  EXPECT_EQ(asked, 4);
  // Still the one line from the first request, so the second had no failed lookup.
  EXPECT_EQ(log.starting_with("DNS channel provider: cannot resolve service file in domain ").size(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return service.streams.size() == 2; }));
}

TEST_F(dns_channel_provider_test, requests_while_resolving_each_get_their_own_channel) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, dns_type);
  serve(srv("b.test", "node.b.test", b.endpoint().port(), 10) + host("node.b.test", "127.0.0.1"));
  auto provider = make_provider({"b.test"});
  outcome_t first, second;
  provider->get_channel(first.recorder());
  // The loop has not run since the first request, so this one arrives while the lookup is still
  // open.
  provider->get_channel(second.recorder());
  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done(); }));
  ASSERT_FALSE(first.error) << first.what();
  ASSERT_FALSE(second.error) << second.what();
  ASSERT_TRUE(run_until(io, [&] { return service.streams.size() == 2; }));
  // One link carries both requests, with a channel for each.
  EXPECT_EQ(a.store.size(), 1u);
  EXPECT_EQ(a.store.begin()->second->link->channel_count(), 2u);
}

TEST_F(dns_channel_provider_test, destroyed_while_resolving_it_calls_nothing) {
  b.listen();
  answering.serve(b.store);
  serve(srv("b.test", "node.b.test", b.endpoint().port(), 10) + host("node.b.test", "127.0.0.1"));
  auto provider = make_provider({"b.test"});
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // Destroyed before the loop has run, so the lookup can only finish after the provider is gone.
  provider.reset();
  io.restart();
  // b is listening and its record is served, so a lookup that went on would have an endpoint to
  // connect to. The checks below show that neither a callback nor a link comes of it.
  io.run_for(500ms);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(a.store.size(), 0u);
  EXPECT_EQ(answering.requests, 0);
}

}  // namespace
}  // namespace vx::channel
