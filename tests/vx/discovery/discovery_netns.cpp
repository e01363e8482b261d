// Real discovery between network namespaces that the test makes: the
// requester works in namespace "req", joined by a veth pair to namespace "one"
// (one responder) and by another to namespace "two" (two responders). Every
// datagram stays inside these namespaces; the machine's own network sees none.

#include <net/if.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "cf/exception.hpp"
#include "vx/discovery/discovery.hpp"
#include "vx/discovery/interfaces.hpp"
#include "vx/discovery/netns_lab.hpp"  // tests/vx/discovery
#include "vx/discovery/protocol.hpp"
#include "vx/discovery/responder.hpp"
#include "vx/discovery/text.hpp"
#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

namespace vx::discovery {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::log_capture_t;
using test::netns_lab_t;
using test::run_until;

// Responders, requesters and the plain listener all use this UDP port. It can be fixed because the
// sockets are opened inside the test's own namespaces.
constexpr unsigned short port = 7150;

// A link-local address means nothing without its link, and endpoint comparison includes the scope
// id. Expected endpoints must therefore carry the requester's own interface index, not the
// responder's.
address link_local(const char* text, unsigned scope) {
  auto a = make_address(text).to_v6();
  a.scope_id(scope);
  return a;
}

// One subscriber call. An empty error means that the endpoint is a found responder; seen_by counts
// only such calls.
struct call_t {
  int subscriber;
  std::string error;
  tcp::endpoint endpoint;
};

// The fixture leaves the test thread inside "req" after SetUp, so sockets, interface lists and
// name lookups in a test body belong to the requester. All responders and the requester run on the
// one io_context, which advances only while a test runs it.
class discovery_netns : public ::testing::Test {
protected:
  // A skip here also skips the test body. TearDown still runs then, and resetting its null
  // pointers does nothing.
  void SetUp() override {
    std::string why;
    if (!netns_lab_t::available(why)) GTEST_SKIP() << why;
    lab = std::make_unique<netns_lab_t>(std::vector<std::string>{"req", "one", "two"});
    lab->join("req", "v-one", "one", "v-req");
    lab->join("req", "v-two", "two", "v-req");
    // Fixed link-local addresses, usable at once (no duplicate detection).
    lab->run("req", "ip addr add fe80::a1/64 dev v-one nodad && ip addr add 10.77.1.1/24 dev v-one");
    lab->run("req", "ip addr add fe80::a2/64 dev v-two nodad && ip addr add 10.77.2.1/24 dev v-two");
    lab->run("one", "ip addr add fe80::b/64 dev v-req nodad && ip addr add 10.77.1.2/24 dev v-req");
    lab->run("two", "ip addr add fe80::c/64 dev v-req nodad && ip addr add 10.77.2.2/24 dev v-req");
    for (const char* ns : {"one", "two"}) lab->run(ns, "ip link set dev v-req up");
    lab->run("req", "ip link set dev v-one up && ip link set dev v-two up");
    // Waiting starts only after both ends are up, because a veth end has no carrier while its peer
    // is down.
    for (const char* ns : {"one", "two"}) lab->wait_ready(ns, "v-req");
    lab->wait_ready("req", "v-one");
    lab->wait_ready("req", "v-two");

    {
      // A socket stays in the network namespace where it was created. The responder is built
      // inside this scope and keeps serving "one" after the thread has left it.
      netns_lab_t::enter_t in(*lab, "one");
      responders.push_back(std::make_unique<responder_t>(io, port, tcp::endpoint(make_address("::"), 7100)));
    }
    {
      netns_lab_t::enter_t in(*lab, "two");
      responders.push_back(std::make_unique<responder_t>(io, port, tcp::endpoint(make_address("::"), 7101)));
      // An IPv4 responder: it hears the broadcast only.
      responders.push_back(
          std::make_unique<responder_t>(io, port, tcp::endpoint(make_address("10.77.2.2"), 7102)));
    }
    // Everything else happens in the requester's namespace, interface names
    // in log lines included.
    in_req = std::make_unique<netns_lab_t::enter_t>(*lab, "req");
    // Interface indexes are per namespace, so the lookup has to come after entering "req". Zero
    // means that no interface has the name.
    to_one = ::if_nametoindex("v-one");
    to_two = ::if_nametoindex("v-two");
    ASSERT_NE(to_one, 0u);
    ASSERT_NE(to_two, 0u);
  }

  // The order matters: the objects holding sockets go first, then the thread leaves "req", and the
  // lab goes last because in_req was built on it.
  void TearDown() override {
    requester.reset();
    responders.clear();
    in_req.reset();
    lab.reset();
  }

  // The returned callback keeps a pointer to the fixture, so it must not be called after the
  // fixture is gone. The number tells several subscribers apart in the shared list of calls.
  subscriber_t recorder(int subscriber) {
    return [this, subscriber](std::exception_ptr error, const tcp::endpoint& endpoint) {
      calls.push_back({subscriber, vx::util::exception_text(error), endpoint});
    };
  }

  // How often each endpoint reached `subscriber`.
  std::map<tcp::endpoint, int> seen_by(int subscriber) const {
    std::map<tcp::endpoint, int> seen;
    for (const auto& c : calls)
      if (c.subscriber == subscriber && c.error.empty()) ++seen[c.endpoint];
    return seen;
  }

  // True once every expected endpoint has come at least `times` times. Unexpected endpoints don't
  // matter here, which is why tests also compare keys() with the sorted expected list.
  bool each_seen(int subscriber, const std::vector<tcp::endpoint>& expected, int times) const {
    const auto seen = seen_by(subscriber);
    for (const auto& e : expected) {
      const auto it = seen.find(e);
      if (it == seen.end() || it->second < times) return false;
    }
    return true;
  }

  // Map iteration gives the endpoints in ascending order without repeats, so the result can be
  // compared directly with sorted().
  std::vector<tcp::endpoint> keys(const std::map<tcp::endpoint, int>& seen) const {
    std::vector<tcp::endpoint> result;
    for (const auto& [e, n] : seen) result.push_back(e);
    return result;
  }

  static std::vector<tcp::endpoint> sorted(std::vector<tcp::endpoint> endpoints) {
    std::sort(endpoints.begin(), endpoints.end());
    return endpoints;
  }

  // Returns calls.size() for an endpoint that never came. As the left side of a "less than" check,
  // a missing endpoint therefore fails the check.
  std::size_t first_index(const tcp::endpoint& endpoint) const {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].endpoint == endpoint) return i;
    return calls.size();
  }

  log_capture_t log;
  // Declared before the responders and the requester so that it outlives them; their sockets are
  // built on it.
  boost::asio::io_context io;
  std::unique_ptr<netns_lab_t> lab;
  std::vector<std::unique_ptr<responder_t>> responders;
  std::unique_ptr<netns_lab_t::enter_t> in_req;
  std::unique_ptr<discovery_t> requester;
  std::vector<call_t> calls;
  // Indexes of the requester's two links, used as scope ids in expected endpoints.
  unsigned to_one = 0;
  unsigned to_two = 0;
};

TEST_F(discovery_netns, ipv6_link_local_multicast_finds_the_dual_stack_responders) {
  // A null broadcast provider counts as an empty list, so only the IPv6 links are asked. The
  // responder on port 7102 listens on IPv4 alone and must not turn up.
  requester = std::make_unique<discovery_t>(io, nullptr, get_ipv6_interfaces, port);
  requester->discover(recorder(1));
  const std::vector<tcp::endpoint> expected = {{link_local("fe80::b", to_one), 7100},
                                               {link_local("fe80::c", to_two), 7101}};
  ASSERT_TRUE(run_until(io, [&] { return each_seen(1, expected, 1); })) << testing::PrintToString(keys(seen_by(1)));
  EXPECT_EQ(keys(seen_by(1)), sorted(expected));
  const std::string one = std::to_string(to_one);
  const std::string two = std::to_string(to_two);
  // The order in which interfaces are listed isn't fixed, so either order is accepted. The sum
  // must be 1: the list is logged once, in one of the two forms.
  EXPECT_EQ(log.count("Discovery: using IPv6 interfaces: { " + one + ", " + two + " }") +
                log.count("Discovery: using IPv6 interfaces: { " + two + ", " + one + " }"),
            1);
  EXPECT_EQ(log.count("Discovery: using broadcasts: { }"), 1);
  EXPECT_TRUE(log.starting_with("Discovery: async_send_to: ").empty());
}

TEST_F(discovery_netns, ipv4_broadcast_finds_every_responder) {
  requester = std::make_unique<discovery_t>(io, get_broadcast_addresses, port);
  requester->discover(recorder(1));
  const std::vector<tcp::endpoint> expected = {{make_address("10.77.1.2"), 7100},
                                               {make_address("10.77.2.2"), 7101},
                                               {make_address("10.77.2.2"), 7102}};
  ASSERT_TRUE(run_until(io, [&] { return each_seen(1, expected, 1); })) << testing::PrintToString(keys(seen_by(1)));
  EXPECT_EQ(keys(seen_by(1)), sorted(expected));
  EXPECT_EQ(log.count("Discovery: using broadcasts: { 10.77.1.255, 10.77.2.255 }"), 1);
}

TEST_F(discovery_netns, subscribers_see_every_responder_in_order_pass_after_pass) {
  requester = std::make_unique<discovery_t>(io, get_broadcast_addresses, get_ipv6_interfaces, port);
  requester->discover(recorder(1));
  requester->discover(recorder(2));
  const tcp::endpoint one_v6(link_local("fe80::b", to_one), 7100);
  const tcp::endpoint one_v4(make_address("10.77.1.2"), 7100);
  const tcp::endpoint two_v6(link_local("fe80::c", to_two), 7101);
  const tcp::endpoint two_v4(make_address("10.77.2.2"), 7101);
  const tcp::endpoint two_v4_only(make_address("10.77.2.2"), 7102);
  const std::vector<tcp::endpoint> expected = {one_v6, one_v4, two_v6, two_v4, two_v4_only};
  // Two passes at least: every endpoint comes again.
  ASSERT_TRUE(run_until(io, [&] { return each_seen(2, expected, 2); })) << testing::PrintToString(keys(seen_by(2)));
  // Waiting on subscriber 2 is enough for subscriber 1 too, since the older subscription gets each
  // response first.
  EXPECT_EQ(keys(seen_by(1)), sorted(expected));

  // Each response goes to the older subscription, then to the newer one.
  ASSERT_EQ(calls.size() % 2, 0u);
  // Calls come in pairs, one pair per response: calls 0 and 1 carry the same endpoint to
  // subscribers 1 and 2, calls 2 and 3 the next one.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].subscriber, 1);
    EXPECT_EQ(calls[i + 1].subscriber, 2);
    EXPECT_EQ(calls[i].endpoint, calls[i + 1].endpoint);
    EXPECT_EQ(calls[i].error, "");
  }
  // A pass asks on the IPv6 links before the IPv4 networks, so each
  // dual-stack responder is first found by its link-local address.
  EXPECT_LT(first_index(one_v6), first_index(one_v4));
  EXPECT_LT(first_index(two_v6), first_index(two_v4));
  // Two lines even after two passes, because the interface and broadcast lists are logged at
  // opening and not for each pass.
  EXPECT_EQ(log.starting_with("Discovery: ").size(), 2u)
      << "only the two lists, no failures: " << testing::PrintToString(log.texts());
  // The prefix "Discovery: " doesn't match the responder's lines, so these need a check of their
  // own.
  EXPECT_EQ(log.count("Discovery responder: wrong message received"), 0);

  // The endpoint text of a link-local address names the requester's link.
  EXPECT_EQ(endpoint_text(one_v6), "[fe80::b%v-one]:7100");
}

TEST_F(discovery_netns, the_filter_leaves_out_excluded_endpoints) {
  requester = std::make_unique<discovery_t>(io, get_broadcast_addresses, get_ipv6_interfaces, port);
  requester->set_endpoint_filter([](const tcp::endpoint& e) { return e.port() != 7101; });
  requester->discover(recorder(1));
  // Without port 7101 three endpoints remain: port 7100 by IPv6 and by IPv4, and port 7102 by
  // IPv4.
  ASSERT_TRUE(run_until(io, [&] { return seen_by(1).size() >= 3; }));
  // The three accepted endpoints may arrive before the excluded responder has answered on both
  // families, so its log lines get a wait of their own. Repeated passes can log them again, hence
  // "at least once".
  ASSERT_TRUE(run_until(io, [&] {
    return log.count("Discovery: ignoring excluded endpoint 10.77.2.2:7101") >= 1 &&
           log.count("Discovery: ignoring excluded endpoint [fe80::c%v-two]:7101") >= 1;
  }));
  for (const auto& [endpoint, n] : seen_by(1)) EXPECT_NE(endpoint.port(), 7101);
}

// Three IPv6 links and two IPv4 networks between two namespaces: five
// datagrams a pass, the IPv6 ones first.
TEST(discovery_netns_pass, one_datagram_per_destination_ipv6_first) {
  std::string why;
  if (!netns_lab_t::available(why)) GTEST_SKIP() << why;
  log_capture_t log;
  boost::asio::io_context io;
  netns_lab_t lab({"req", "all"});
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    lab.join("req", "v" + n, "all", "w" + n);
    lab.run("req", "ip addr add fe80::a" + n + "/64 dev v" + n + " nodad && ip link set dev v" + n + " up");
    lab.run("all", "ip addr add fe80::b" + n + "/64 dev w" + n + " nodad && ip link set dev w" + n + " up");
  }
  // Only the first two links get IPv4 addresses, which makes three multicast and two broadcast
  // destinations.
  lab.run("req", "ip addr add 10.78.1.1/24 dev v1 && ip addr add 10.78.2.1/24 dev v2");
  lab.run("all", "ip addr add 10.78.1.2/24 dev w1 && ip addr add 10.78.2.2/24 dev w2");
  for (int i = 1; i <= 3; ++i) {
    lab.wait_ready("req", "v" + std::to_string(i));
    lab.wait_ready("all", "w" + std::to_string(i));
  }

  std::unique_ptr<udp::socket> listener;
  {
    netns_lab_t::enter_t in(lab, "all");
    listener = std::make_unique<udp::socket>(io, udp::v6());
    listener->set_option(boost::asio::ip::v6_only(false));
    listener->bind(udp::endpoint(udp::v6(), port));
  }
  std::vector<address> sources;
  std::array<char, 16> buffer;
  udp::endpoint from;
  // Each handler starts the next receive, so one receive at a time uses `buffer` and `from`, and
  // sources keep their order of arrival. The function refers to itself and to these locals, which
  // must outlive the running loop. An error, such as the socket being closed, ends the chain.
  std::function<void()> receive = [&] {
    listener->async_receive_from(boost::asio::buffer(buffer), from,
                                 [&](const boost::system::error_code& error, std::size_t) {
                                   if (error) return;
                                   sources.push_back(from.address());
                                   receive();
                                 });
  };
  receive();

  netns_lab_t::enter_t in(lab, "req");
  {
    discovery_t requester(io, get_broadcast_addresses, get_ipv6_interfaces, port);
    requester.discover([](std::exception_ptr, const tcp::endpoint&) {});
    // Ten datagrams are two full passes of five. The listener never answers, so the passes repeat
    // without any responder being found.
    ASSERT_TRUE(run_until(io, [&] { return sources.size() >= 10; }));
  }
  listener.reset();

  for (std::size_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::string> v6;
    std::vector<address> v4;
    // Pass 0 covers sources 0 to 4 and pass 1 covers 5 to 9. In each, the first three must be IPv6
    // and the last two IPv4.
    for (std::size_t i = 5 * pass; i < 5 * pass + 5; ++i) {
      const address a = unmapped(sources[i]);
      if (i < 5 * pass + 3) {
        ASSERT_TRUE(a.is_v6()) << a;
        // Cuts the scope suffix, which depends on the receiving link. Without a '%', find returns
        // npos and the whole text is kept.
        v6.push_back(a.to_v6().to_string().substr(0, a.to_v6().to_string().find('%')));
      } else {
        ASSERT_TRUE(a.is_v4()) << a;
        v4.push_back(a);
      }
    }
    // Interface order isn't fixed, so the IPv6 sources are sorted before comparing. The IPv4
    // sources are compared in the order sent.
    std::sort(v6.begin(), v6.end());
    EXPECT_EQ(v6, (std::vector<std::string>{"fe80::a1", "fe80::a2", "fe80::a3"}));
    EXPECT_EQ(v4, (std::vector<address>{make_address("10.78.1.1"), make_address("10.78.2.1")}));
  }
}

}  // namespace
}  // namespace vx::discovery
