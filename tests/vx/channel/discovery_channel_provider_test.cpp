/*
 * Runs discovery_channel_provider_t over loopback, from the discovery request to the open channel.
 * The requester sends its UDP requests to responders_t, which answers with the TCP endpoints a
 * test has listed; the provider then connects from node a and asks for a channel, usually on node
 * b. One io_context drives both ends, so nothing moves except while a test runs the loop. What the
 * caller gets is recorded in an outcome_t, and the steps between are read from the log and the
 * counters.
 */
#include "vx/channel/discovery_channel_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery.pb.h"
#include "io/endpoint_text.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/provider_test_util.hpp"  // tests/vx/channel
#include "vx/discovery/discovery.hpp"
#include "vx/discovery/protocol.hpp"

namespace vx::channel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using io::endpoint_text;
using boost::asio::ip::udp;
using link::test::node_t;
using link::test::run_until;
using test::answering_t;
using test::free_port;
using test::outcome_t;

using test::a_id;
using test::b_id;
constexpr link::node_id_t c_id{0xCCCC0003};

const channel_type_t discovery_type{"discovery-test@vexad.invalid", 2, 0};

// A stand-in for the responders of a network segment on one loopback UDP
// port: every request is answered with one response per endpoint listed.
class responders_t {
public:
  // Port 0 lets the system pick a free port, which endpoint() then reports. Receiving starts here,
  // but a request is handled only once the loop runs.
  explicit responders_t(boost::asio::io_context& io)
      : socket_(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    do_receive();
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // Read afresh for each request, so a test can change the list while the provider is waiting.
  // While it is empty, requests are counted but not answered.
  std::vector<tcp::endpoint> answers;
  int requests = 0;

private:
  void do_receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& error, std::size_t size) {
                                 // Stops the chain of receives. The handler holds a bare this, so
                                 // a cancelled receive must return before it touches any member.
                                 if (error) return;
                                 // Other datagrams are neither counted nor answered, but receiving
                                 // goes on after them.
                                 if (vx::discovery::is_request(buffer_.data(), size)) {
                                   ++requests;
                                   for (const auto& answer : answers) {
                                     const std::string datagram =
                                         vx::discovery::make_response(answer).SerializeAsString();
                                     socket_.send_to(boost::asio::buffer(datagram), sender_);
                                   }
                                 }
                                 // The next receive starts only after the answers are sent,
                                 // because it reuses buffer_ and sender_, and send_to above still
                                 // needs sender_.
                                 do_receive();
                               });
  }

  udp::socket socket_;
  udp::endpoint sender_;
  std::array<unsigned char, 64> buffer_{};
};

class discovery_channel_provider_test : public test::provider_test_t {
protected:
  // The limit bounds the whole request, from asking for endpoints to the open channel; when it
  // passes, the caller gets "Timeout expired".
  std::unique_ptr<discovery_channel_provider_t> make_provider(std::chrono::steady_clock::duration limit) {
    return std::make_unique<discovery_channel_provider_t>(io, requester, a.connector, a.store, discovery_type, limit);
  }
  int count_starting(const std::string& prefix) const { return static_cast<int>(log.starting_with(prefix).size()); }

  answering_t answering{discovery_type.name};
  responders_t responders{io};
  // Declared after responders, because it is built with the port that responders was given.
  vx::discovery::discovery_t requester{io, responders.endpoint()};
  node_t a{io, a_id}, b{io, b_id};
  test::service_t service;
};

TEST_F(discovery_channel_provider_test, without_an_answer_the_request_times_out) {
  auto provider = make_provider(300ms);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // The subscription is in place as soon as get_channel returns, before the loop has run.
  EXPECT_EQ(requester.subscriber_count(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.what(), "Timeout expired");
  EXPECT_TRUE(outcome.is_provider_error());
  // The limit is the provider's own failure, with no system error behind it, so there is no code.
  EXPECT_EQ(outcome.code(), std::nullopt);
  EXPECT_GE(responders.requests, 1);
  EXPECT_EQ(provider->pending_count(), 0u);
  // The subscription goes with the request, and the requester stops asking.
  ASSERT_TRUE(run_until(io, [&] { return requester.subscriber_count() == 0 && !requester.is_open(); }));
}

TEST_F(discovery_channel_provider_test, a_refused_endpoint_is_passed_over_for_the_next_one) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, discovery_type);
  // Nobody listens on this port, so the connection is refused at once. It is listed before b, so
  // the provider has to get past it.
  const tcp::endpoint refused(boost::asio::ip::address_v4::loopback(), free_port(io));
  responders.answers = {refused, b.endpoint()};
  auto provider = make_provider(30s);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  EXPECT_TRUE(outcome.stream);
  EXPECT_EQ(log.count("Discovery channel provider: cannot connect to " + endpoint_text(refused) + ": " +
                      boost::system::system_error(boost::asio::error::connection_refused).what()),
            1);
  // The node id b_id is printed as eight hex digits, BBBB0002, followed by the endpoint connected
  // to.
  EXPECT_EQ(log.count("Discovery channel provider: connected to BBBB0002 " + endpoint_text(b.endpoint())), 1);
  EXPECT_EQ(provider->pending_count(), 0u);
  ASSERT_TRUE(run_until(io, [&] { return requester.subscriber_count() == 0; }));
  ASSERT_TRUE(run_until(io, [&] { return service.streams.size() == 1; }));
}

TEST_F(discovery_channel_provider_test, a_node_refusing_the_channel_is_tried_at_every_pass_until_the_limit) {
  b.listen();
  answering.serve(b.store);
  answering.decide = [] { return answering_t::answer_t{answering_t::answer_t::reject, "", nullptr}; };
  responders.answers = {b.endpoint()};
  // Passes come a second apart: the limit leaves room for two even when a
  // busy machine takes seconds for the first handshake.
  auto provider = make_provider(5s);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.what(), "Timeout expired");
  const std::string refused = "Discovery channel provider: cannot open channel " + discovery_type.name + " with " +
                              endpoint_text(b.endpoint()) + ": ";
  EXPECT_GE(count_starting(refused), 2);
  // Every refusal is logged, but for an attempt the limit cut short.
  EXPECT_LE(count_starting(refused), answering.requests);
  // With the check above this allows a difference of one: after three requests to the node, either
  // three refusals are logged, or two when the limit ended the third attempt.
  EXPECT_LE(answering.requests, count_starting(refused) + 1);
}

// Anybody on the segment may answer, as often as it likes: a request keeps
// a bounded number of endpoints waiting, each once, and drops the rest.
TEST_F(discovery_channel_provider_test, a_flood_of_answers_keeps_the_endpoints_a_request_waits_for_bounded) {
  // The first says nothing once connected, so the request waits on it while
  // the others come.
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  responders.answers.push_back(silent.local_endpoint());
  // Each port is listed twice. With the silent endpoint that makes 601 datagrams for every
  // request, naming at most 301 different endpoints.
  for (int i = 0; i < 300; ++i) {
    responders.answers.emplace_back(boost::asio::ip::address_v4::loopback(), free_port(io));
    responders.answers.push_back(responders.answers.back());
  }
  auto provider = make_provider(30s);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  std::size_t most = 0;
  ASSERT_TRUE(run_until(io, [&] {
    // Sampled each time the condition is evaluated, so that the highest count is kept and not just
    // the one at the end.
    most = std::max(most, provider->waiting_endpoints());
    return count_starting("Discovery channel provider: dropping ") > 0;
  })) << most << " most, " << count_starting("Discovery channel provider: cannot") << " tried, " << responders.requests;
  // The loop runs a little longer, so that a list still growing after the first drop, or a second
  // log line, would be noticed.
  for (int i = 0; i < 50; ++i) {
    io.run_one_for(10ms);
    most = std::max(most, provider->waiting_endpoints());
  }
  EXPECT_LE(most, discovery_channel_provider_t::max_waiting_endpoints);
  // Without this lower bound the test would also pass if hardly any answers had arrived. UDP may
  // lose part of a burst, so half the maximum is enough.
  EXPECT_GE(most, discovery_channel_provider_t::max_waiting_endpoints / 2) << "the flood filled it";
  EXPECT_EQ(count_starting("Discovery channel provider: dropping "), 1) << "once in 10 s";
}

TEST_F(discovery_channel_provider_test, a_failing_requester_ends_the_request_with_its_failure) {
  // The default-constructed address provider leaves this requester with no interface to send on,
  // so it fails instead of asking. The expected text shows that this failure ended the request,
  // not the limit.
  vx::discovery::discovery_t nowhere(io, vx::discovery::broadcast_address_provider_t{}, 7);
  discovery_channel_provider_t provider(io, nowhere, a.connector, a.store, discovery_type);
  outcome_t outcome;
  provider.get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.what(), "No suitable network interfaces found");
  EXPECT_TRUE(outcome.is_provider_error());
  EXPECT_EQ(outcome.code(), std::nullopt);
  EXPECT_EQ(provider.pending_count(), 0u);
}

TEST_F(discovery_channel_provider_test, the_limit_ends_a_request_whose_node_does_not_answer_in_time) {
  // Takes the connection and says nothing: the SSH handshake waits.
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Keeps the accepted connection open. If it were closed, the handshake would fail and the
  // provider could move on before the limit.
  tcp::socket held(io);
  silent.async_accept(held, [](const boost::system::error_code&) {});
  responders.answers = {silent.local_endpoint()};
  auto provider = make_provider(500ms);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.what(), "Timeout expired");
  // The limit ends the request but does not cancel the connection attempt, which belongs to the
  // connector.
  EXPECT_EQ(a.connector.pending_count(), 1u) << "the connect goes on";
}

TEST_F(discovery_channel_provider_test, requests_in_a_row_each_get_their_own_channel) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, discovery_type);
  responders.answers = {b.endpoint()};
  auto provider = make_provider(30s);
  outcome_t first, second;
  provider->get_channel(first.recorder());
  provider->get_channel(second.recorder());
  EXPECT_EQ(requester.subscriber_count(), 2u);
  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done(); }));
  ASSERT_FALSE(first.error) << first.what();
  ASSERT_FALSE(second.error) << second.what();
  // Both requests find the same node and share one link, as the store size of 1 shows, but each
  // has a stream of its own on it.
  EXPECT_NE(first.stream, second.stream);
  ASSERT_TRUE(run_until(io, [&] { return service.streams.size() == 2; }));
  EXPECT_EQ(a.store.size(), 1u);
}

TEST_F(discovery_channel_provider_test, destroyed_while_waiting_it_calls_nothing_and_unsubscribes) {
  auto provider = make_provider(300ms);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // The first request goes out while answers is empty, so the provider is still waiting for an
  // endpoint. Only then is b made reachable and listed: a provider that lived on would connect to
  // it at its next pass.
  ASSERT_TRUE(run_until(io, [&] { return responders.requests > 0; }));
  b.listen();
  answering.serve(b.store);
  responders.answers = {b.endpoint()};
  provider.reset();
  ASSERT_TRUE(run_until(io, [&] { return requester.subscriber_count() == 0; }));
  // A loop that has run out of work stays stopped, and run_for would return at once without this
  // call.
  io.restart();
  // Outlasts both the 300 ms limit and the second between two passes, so a leftover timer would
  // show itself.
  io.run_for(1500ms);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(answering.requests, 0);
  EXPECT_EQ(a.store.size(), 0u);
}

TEST_F(discovery_channel_provider_test, a_channel_that_opens_after_the_limit_is_closed) {
  b.listen();
  answering.serve(b.store);
  // The node keeps the channel request without answering, which leaves the provider waiting on a
  // link that is already up.
  answering.decide = [] { return answering_t::answer_t{answering_t::answer_t::hold, "", nullptr}; };
  responders.answers = {b.endpoint()};
  // Long enough for the request to reach the node first, however slow its handshake on a busy machine.
  auto provider = make_provider(3s);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // The request must be held by the node before the limit passes, or there would be nothing to
  // accept afterwards.
  ASSERT_TRUE(run_until(io, [&] { return answering.held.size() == 1; }));
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.what(), "Timeout expired");

  // The answer carries matching version data, so the channel is closed for being late and not for
  // being incompatible.
  answering.accept_held(make_uplink_properties(discovery_type));
  // The requesting end closes it as soon as the answer arrives; the serving end hears it.
  ASSERT_TRUE(run_until(io, [&] { return !answering.users.back().errors.empty(); }));
  settle();
  // The late channel must not reach the caller a second time. Only the channel is closed; the link
  // stays open for other requests.
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(a.store.begin()->second->link->channel_count(), 0u);
  EXPECT_TRUE(a.store.begin()->second->link->is_open());
}

}  // namespace
}  // namespace vx::channel
