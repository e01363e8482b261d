/*
 * Drives the requester against fake UDP peers that answer with prepared datagrams, and checks what
 * subscribers are told and what is logged. Discovering opens the requester and sends requests in
 * repeated passes; each reply is parsed, filtered and handed to the subscribers, oldest first.
 * Peer, requester and callbacks share one io_context, so nothing is delivered until a test runs
 * the loop. The tests cover bad replies, failing filters, providers and subscribers, joining and
 * leaving during a call, closing, reopening and destruction.
 */
#include "vx/discovery/discovery.hpp"

#include <net/if.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/bad_address_cast.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "discovery.pb.h"
#include "vx/discovery/protocol.hpp"
#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

// The requester's destinations are always on loopback here: a fake responder
// bound to 127.0.0.1 stands for the broadcast address, and the only IPv6
// interface ever named is lo, which carries no multicast.

namespace vx::discovery {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::bytes;
using test::log_capture_t;
using test::request;
using test::run_until;
using test::udp_peer_t;


// Accepts ports that are not valid, such as 0 or 65536, so that bad replies can be made as well.
// An empty address leaves the field unset, and the requester then takes the address the reply came
// from.
std::string response(std::uint32_t port, const std::string& address = "") {
  Response r;
  r.set_port(port);
  if (!address.empty()) r.set_address(address);
  return r.SerializeAsString();
}

// One call of a subscriber.
struct call_t {
  int subscriber;
  std::string error;  // empty: an endpoint
  tcp::endpoint endpoint;
};

// The requester is given the peer's endpoint as its destination, so `peer` must be declared, and
// thus built, before `requester`.
class discovery_test : public ::testing::Test {
protected:
  discovery_test() : peer(io), requester(io, peer.endpoint()) {}

  // Turns each call into an entry in `calls`. A null error is recorded as empty text, which the
  // tests read as "an endpoint was found".
  subscriber_t recorder(int subscriber) {
    return [this, subscriber](std::exception_ptr error, const tcp::endpoint& endpoint) {
      calls.push_back({subscriber, vx::util::exception_text(error), endpoint});
    };
  }

  // Adds 1 for each call without an error and 0 for each failure.
  std::size_t endpoints_seen() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.error.empty();
    return n;
  }

  log_capture_t log;
  boost::asio::io_context io;
  udp_peer_t peer;
  discovery_t requester;
  std::vector<call_t> calls;
};

TEST_F(discovery_test, every_subscriber_gets_every_endpoint_oldest_first) {
  peer.answers = {response(7000), response(7001, "::ffff:192.0.2.8")};
  const auto first = requester.discover(recorder(1));
  const auto second = requester.discover(recorder(2));
  // Ids count up from 1 in each requester.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(calls.empty()) << "never called from inside discover";
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 4; }));

  const tcp::endpoint from_source(make_address("127.0.0.1"), 7000);
  const tcp::endpoint named(make_address("192.0.2.8"), 7001);
  // Two answers for two subscribers make four calls, yet there was one request: subscribers share
  // a pass instead of each starting their own.
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].bytes, request);
  const int order[] = {1, 2, 1, 2};
  const tcp::endpoint endpoints[] = {from_source, from_source, named, named};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].subscriber, order[i]);
    EXPECT_EQ(calls[i].error, "");
    EXPECT_EQ(calls[i].endpoint, endpoints[i]);
  }
  EXPECT_EQ(log.count("Discovery: using IPv6 interfaces: { }"), 1);
  EXPECT_EQ(log.count("Discovery: using broadcasts: { 127.0.0.1 }"), 1);
}

TEST_F(discovery_test, passes_repeat_while_someone_waits_and_stop_when_nobody_does) {
  int broadcast_calls = 0;
  int interface_calls = 0;
  // Counting providers show when the lists are fetched. They capture the counters by reference, so
  // the counters are declared first.
  discovery_t counted(
      io,
      [&] {
        ++broadcast_calls;
        return std::vector<address_v4>{address_v4::loopback()};
      },
      [&] {
        ++interface_calls;
        return std::vector<unsigned>{};
      },
      peer.endpoint().port());
  peer.answers = {response(7000)};
  const auto id = counted.discover(recorder(1));
  // Every pass sends again and the same endpoint is reported again.
  ASSERT_TRUE(run_until(io, [&] { return peer.received.size() >= 2 && endpoints_seen() >= 2; }));
  EXPECT_EQ(calls[0].endpoint, calls[1].endpoint);
  // Two passes have gone out but each provider was asked once: the lists are fetched at opening
  // and kept until the requester closes.
  EXPECT_EQ(broadcast_calls, 1);
  EXPECT_EQ(interface_calls, 1);
  EXPECT_TRUE(counted.is_open());

  counted.remove(id);
  EXPECT_EQ(counted.subscriber_count(), 1u) << "removal is posted";
  // The posted removal runs here. It takes out the last subscriber, which also closes the
  // requester.
  test::poll(io);
  EXPECT_EQ(counted.subscriber_count(), 0u);
  EXPECT_FALSE(counted.is_open());
  for (const auto& c : calls) EXPECT_EQ(c.error, "") << "removal calls nobody";

  // Nothing is left to run: no timer, no receive, no pass.
  const std::size_t requests = peer.received.size();
  const std::size_t seen = calls.size();
  // The peer's own receive would keep the loop busy for good. With it stopped, run() returns only
  // if the requester has left no work behind; a forgotten timer would make the test hang or call
  // someone.
  peer.stop();
  // An io_context that has stopped returns from run() at once until it is restarted, and the check
  // would then prove nothing.
  io.restart();
  io.run();
  EXPECT_EQ(calls.size(), seen);

  // A new subscriber opens afresh and asks the providers again.
  udp_peer_t second_peer(io);
  // The port may change while the requester is closed. The next opening uses it together with
  // freshly fetched addresses.
  counted.set_port(second_peer.endpoint().port());
  second_peer.answers = {response(7002)};
  counted.discover(recorder(2));
  ASSERT_TRUE(run_until(io, [&] { return !second_peer.received.empty() && calls.size() > seen; }));
  EXPECT_EQ(broadcast_calls, 2);
  EXPECT_EQ(interface_calls, 2);
  EXPECT_EQ(calls.back().subscriber, 2);
  EXPECT_EQ(calls.back().endpoint, tcp::endpoint(make_address("127.0.0.1"), 7002));
  EXPECT_EQ(peer.received.size(), requests);
}

TEST_F(discovery_test, bad_replies_are_dropped_with_a_debug_line_each) {
  const std::string bad_port = "Discovery: vx.discovery.Response: bad port value";
  const std::string bad_format = "Discovery: vx.discovery.Response: invalid message format";
  // One bad datagram and the log text expected for it.
  struct case_t {
    std::string datagram;
    std::string line;  // a prefix for the address parser's own text
  };
  const case_t cases[] = {
      {response(0), bad_port},
      {bytes({0x0A, 0x09}) + "127.0.0.1", bad_port},  // no port
      {response(65536), bad_port},
      {"", bad_port},
      {request, bad_format},
      {bytes({0xFF, 0x13, 0x37, 0x00, 0x42}), bad_format},
      // Longer than the 128-byte buffer: cut, and no longer whole.
      {bytes({0x0A, 0x96, 0x01}) + std::string(150, 'a') + bytes({0x10, 0xD8, 0x36}), bad_format},
      {response(7000, "no.such.address"), "Discovery: "},
  };
  // A good reply last: when it arrives, every bad one before it has been read.
  for (const auto& c : cases) peer.answers.push_back(c.datagram);
  peer.answers.push_back(response(7009));
  requester.discover(recorder(1));
  ASSERT_TRUE(run_until(io, [&] { return !calls.empty(); }));
  // Exactly one call: none of the eight bad replies reached the subscriber, not even as an error.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint.port(), 7009);

  // Four port errors, three format errors and one address the parser refuses make up the eight
  // cases. The last has the parser's own wording, so only the total below covers it.
  EXPECT_EQ(log.count(bad_port), 4);
  EXPECT_EQ(log.count(bad_format), 3);
  std::size_t dropped = 0;
  for (const auto& line : log.lines) {
    // rfind with position 0 is a prefix test. Lines of other components and the two "using" lists
    // are skipped, leaving one line per dropped reply.
    if (line.text.rfind("Discovery: ", 0) != 0 || line.text.rfind("Discovery: using ", 0) == 0) continue;
    EXPECT_EQ(line.level, vx::util::log_debug) << line.text;
    ++dropped;
  }
  EXPECT_EQ(dropped, std::size(cases));
}

TEST_F(discovery_test, the_filter_drops_own_endpoints_and_its_failure_drops_the_datagram) {
  peer.answers = {response(7000), response(7001), response(7002)};
  // Three outcomes from one filter: 7000 is excluded, 7001 makes the filter throw, and 7002
  // passes.
  requester.set_endpoint_filter([](const tcp::endpoint& endpoint) {
    if (endpoint.port() == 7001) throw std::runtime_error("no addresses");
    return endpoint.port() != 7000;
  });
  requester.discover(recorder(1));
  requester.discover(recorder(2));
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 2; }));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].endpoint.port(), 7002);
  EXPECT_EQ(calls[1].endpoint.port(), 7002);
  // Logged once although there are two subscribers: the filter runs once per reply, before
  // delivery.
  EXPECT_EQ(log.count("Discovery: ignoring excluded endpoint 127.0.0.1:7000"), 1);
  EXPECT_EQ(log.count("Discovery: no addresses"), 1);

  // An empty filter takes everything again.
  requester.set_endpoint_filter(nullptr);
  // A new filter works without reopening. The next pass delivers all three replies to both
  // subscribers, so the 2 calls so far grow to 2 + 3 * 2 = 8.
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 8; }));
  EXPECT_EQ(calls[2].endpoint.port(), 7000);
}

TEST_F(discovery_test, a_subscriber_failing_ends_that_delivery) {
  peer.answers = {response(7000), response(7001)};
  // Throws for the first reply only. Subscriber 2 then misses 7000, but both subscribers get 7001,
  // because throwing neither unsubscribes the thrower nor stops discovery.
  requester.discover([&](std::exception_ptr, const tcp::endpoint& endpoint) {
    calls.push_back({1, "", endpoint});
    if (endpoint.port() == 7000) throw std::runtime_error("subscriber gave up");
  });
  requester.discover(recorder(2));
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 3; }));
  // In order: subscriber 1 with 7000, subscriber 1 with 7001, subscriber 2 with 7001.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].subscriber, 1);
  EXPECT_EQ(calls[1].subscriber, 1);
  EXPECT_EQ(calls[1].endpoint.port(), 7001);
  EXPECT_EQ(calls[2].subscriber, 2);
  EXPECT_EQ(log.count("Discovery: subscriber gave up"), 1);
}

TEST_F(discovery_test, a_subscriber_may_leave_and_join_while_called) {
  peer.answers = {response(7000)};
  // Declared ahead because the callback needs its own id. The id is set by the time the callback
  // runs, since discover never calls a subscriber itself.
  discovery_t::id_t first = 0;
  first = requester.discover([&](std::exception_ptr, const tcp::endpoint& endpoint) {
    calls.push_back({1, "", endpoint});
    // Removing oneself during a call must not upset the delivery in progress: subscriber 2 still
    // gets this same reply.
    requester.remove(first);
    // Joins now, hears the next response.
    requester.discover(recorder(3));
  });
  requester.discover(recorder(2));
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls[0].subscriber, 1);
  EXPECT_EQ(calls[1].subscriber, 2);
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 4; }));
  // The second reply goes to 2 and then to 3: subscriber 1 has left, and the newcomer stands last.
  EXPECT_EQ(calls[2].subscriber, 2);
  EXPECT_EQ(calls[3].subscriber, 3);
  EXPECT_EQ(requester.subscriber_count(), 2u);
}

TEST_F(discovery_test, no_interfaces_fails_every_subscriber_from_the_loop) {
  discovery_t empty(io, [] { return std::vector<address_v4>{}; }, [] { return std::vector<unsigned>{}; }, 7000);
  empty.discover(recorder(1));
  empty.discover(recorder(2));
  EXPECT_TRUE(calls.empty());
  // Both stay subscribed until the loop runs, as the failure is reported from there and not from
  // discover.
  EXPECT_EQ(empty.subscriber_count(), 2u);
  test::poll(io);
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].subscriber, i + 1);
    EXPECT_EQ(calls[i].error, "No suitable network interfaces found");
    EXPECT_EQ(calls[i].endpoint, tcp::endpoint());
  }
  // After the failure is reported the subscribers are dropped and the requester is closed, so a
  // caller has to discover again to retry.
  EXPECT_EQ(empty.subscriber_count(), 0u);
  EXPECT_FALSE(empty.is_open());

  // Providers that are not set count as empty lists.
  discovery_t unset(io, nullptr, nullptr, 7000);
  // The same error as with empty lists shows that a null provider isn't called.
  unset.discover(recorder(3));
  test::poll(io);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].error, "No suitable network interfaces found");
}

TEST_F(discovery_test, a_provider_failure_reaches_the_subscribers_with_its_code) {
  discovery_t failing(
      io, [] () -> std::vector<address_v4> {
        throw boost::system::system_error(EMFILE, boost::system::system_category(), "getifaddrs");
      },
      nullptr, 7000);
  std::exception_ptr seen;
  // Keeps the exception itself and not just its text, so that the error code can be checked too.
  failing.discover([&](std::exception_ptr error, const tcp::endpoint&) { seen = error; });
  test::poll(io);
  ASSERT_TRUE(seen);
  // The code must survive the way from provider to subscriber, so that callers can tell failures
  // apart without reading texts.
  EXPECT_EQ(vx::util::error_code_of(seen), boost::system::error_code(EMFILE, boost::system::system_category()));
  EXPECT_EQ(vx::util::exception_text(seen).rfind("getifaddrs: ", 0), 0u);
  EXPECT_EQ(failing.subscriber_count(), 0u);
}

TEST_F(discovery_test, an_interface_that_cannot_send_is_logged_and_the_pass_goes_on) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const unsigned no_such_index = 0x7FFFFFF0;
  // The bad index stands between two good ones, so a pass that stopped at it would never reach the
  // second lo or the broadcasts.
  discovery_t mixed(
      io, [] { return std::vector<address_v4>{address_v4::loopback(), address_v4::loopback()}; },
      [&] { return std::vector<unsigned>{lo, no_such_index, lo}; }, peer.endpoint().port());
  // Sends are serial: every IPv6 destination has had its turn before the
  // first broadcast goes out.
  std::size_t lines_before_broadcast = 0;
  auto ipv6_lines = [&] {
    return log.starting_with("Discovery: async_send_to: ").size() +
           log.starting_with("Discovery: Cannot set outbound interface: ").size();
  };
  peer.answers = {response(7000)};
  mixed.discover([&](std::exception_ptr, const tcp::endpoint&) {
    // Taken at the first reply only, before later passes can add lines.
    if (calls.empty()) lines_before_broadcast = ipv6_lines();
    calls.push_back({1, "", {}});
  });
  ASSERT_TRUE(run_until(io, [&] { return calls.size() >= 2 && peer.received.size() >= 2; }));
  // Two failed sends on lo and one refused index: 2 + 1 = 3.
  EXPECT_EQ(lines_before_broadcast, 3u);
  EXPECT_EQ(log.count("Discovery: using IPv6 interfaces: { " + std::to_string(lo) + ", " +
                      std::to_string(no_such_index) + ", " + std::to_string(lo) + " }"),
            1);
  EXPECT_EQ(log.count("Discovery: using broadcasts: { 127.0.0.1, 127.0.0.1 }"), 1);

  // lo carries no multicast: the send fails and is logged at Error.
  const auto send_errors = log.starting_with("Discovery: async_send_to: ");
  // At least two, not exactly two, because another pass may have begun by now and logged the same
  // failures again.
  ASSERT_GE(send_errors.size(), 2u);
  for (const auto& line : send_errors) EXPECT_EQ(line.level, vx::util::log_error);
  // An index that names nothing: the option is refused, logged at Debug.
  const auto skipped = log.starting_with("Discovery: Cannot set outbound interface: ");
  ASSERT_GE(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, vx::util::log_debug);
  const std::string index_suffix = ": " + std::to_string(no_such_index);
  // Compares the end of the line only, since the system's error text comes before the index. The
  // index in the line tells which interface was skipped.
  EXPECT_EQ(skipped[0].text.substr(skipped[0].text.size() - index_suffix.size()), index_suffix);
}

TEST_F(discovery_test, destruction_calls_nobody_and_leaves_nothing_running) {
  peer.answers = {response(7000)};
  auto doomed = std::make_unique<discovery_t>(io, peer.endpoint());
  doomed->discover(recorder(1));
  // Id 1 is the first one a requester gives out. The removal is only posted, so it is still
  // waiting when the requester is destroyed on the next line and must then do nothing.
  doomed->remove(1);
  doomed.reset();
  peer.stop();
  io.restart();
  // Runs whatever is left. It returns because neither the peer nor the destroyed requester keeps
  // work in the loop.
  io.run();
  EXPECT_TRUE(calls.empty());

  // Also when its failed opening is still to be reported.
  auto failing = std::make_unique<discovery_t>(io, nullptr, nullptr, 7000);
  // With no providers the opening fails, and the report waits in the loop. Destroying the
  // requester first must cancel that report.
  failing->discover(recorder(2));
  failing.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(calls.empty());
}

TEST_F(discovery_test, fixed_destinations) {
  // The limited broadcast address, never sent to here.
  discovery_t limited(io, 7000);
  EXPECT_EQ(limited.port(), 7000);

  EXPECT_THROW({ discovery_t refused(io, udp::endpoint(make_address("::1"), 7000)); },
               boost::asio::ip::bad_address_cast);
  EXPECT_THROW(requester.set_destination(udp::endpoint(make_address("::1"), 7001)),
               boost::asio::ip::bad_address_cast);
  // The port would have been 7001 had the call stored it before refusing the address.
  EXPECT_EQ(requester.port(), peer.endpoint().port()) << "a refused destination changes nothing";

  // A new destination: its port at once, its address from the next opening.
  udp_peer_t moved(io);
  moved.answers = {response(7005)};
  // The requester isn't open yet, so the discover below already uses the new address as well as
  // the new port.
  limited.set_destination(moved.endpoint());
  EXPECT_EQ(limited.port(), moved.endpoint().port());
  limited.discover(recorder(1));
  ASSERT_TRUE(run_until(io, [&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].endpoint.port(), 7005);
  EXPECT_EQ(log.count("Discovery: using broadcasts: { 127.0.0.1 }"), 1);

  // Wraps one fixed address as a broadcast provider that returns a list of just that address.
  const auto provider = make_provider(make_address("192.0.2.255").to_v4());
  EXPECT_EQ(provider(), std::vector<address_v4>{make_address("192.0.2.255").to_v4()});
}

}  // namespace
}  // namespace vx::discovery
