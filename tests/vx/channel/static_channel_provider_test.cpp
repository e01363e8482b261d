/*
 * Exercises a channel provider bound to one fixed endpoint, over links between nodes that share
 * one event loop. The provider dials through node a's connector and store; the serving node is
 * usually b, which either collects accepted streams in service through a channel_acceptor_t or
 * lets answering script its replies. Each test asks with get_channel, turns the loop with
 * run_until until the recorded outcome is done, and then checks the outcome together with the
 * stores and channel counts. State moves only while the loop runs, so a test has to wait for a
 * state before checking it.
 */
#include "vx/channel/static_channel_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/endpoint_text.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/provider_test_util.hpp"  // tests/vx/channel
#include "vx/link/error_category.hpp"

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

// The two numbers are the major and minor version: the mismatch case below reports this side as
// "client 3.1".
const channel_type_t static_type{"static-test@vexad.invalid", 3, 1};

// The next whole message of the stream; empty on failure.
std::string receive_one(boost::asio::io_context& io, io::message_stream_t& to) {
  std::string got;
  bool done = false;
  to.receive([&](std::exception_ptr error, boost::asio::const_buffer m) {
    done = true;
    // The buffer only points at the message's bytes, so they are copied out within the callback
    // and not after the loop has moved on.
    if (!error) got.assign(static_cast<const char*>(m.data()), m.size());
  });
  // The callback writes to this function's locals, so it has to run before the return.
  run_until(io, [&] { return done; });
  return got;
}

// One whole message from one stream to another.
std::string pass(boost::asio::io_context& io, io::message_stream_t& from, io::message_stream_t& to,
                 const std::string& message) {
  // The send's own error is ignored, since a message that does not arrive shows as an empty
  // result. The buffer refers to the caller's string, which lives until the receive is over.
  from.send({boost::asio::buffer(message)}, [](std::exception_ptr) {});
  return receive_one(io, to);
}

class static_channel_provider_test : public test::provider_test_t {
protected:
  std::unique_ptr<static_channel_provider_t> make_provider(const tcp::endpoint& endpoint) {
    return std::make_unique<static_channel_provider_t>(io, a.connector, a.store, static_type, endpoint);
  }
  // Takes the first stored link, so the store must not be empty, and the result is unambiguous
  // only while it holds a single one.
  link::link_t& link_of(node_t& node) { return *node.store.begin()->second->link; }

  // Outlives the nodes' links.
  answering_t answering{static_type.name};
  // Members are destroyed in reverse order of declaration: service, then b, then a, then
  // answering. Moving one of them breaks the lifetimes the comments here ask for.
  node_t a{io, a_id}, b{io, b_id};
  // Its streams go before the nodes' links.
  test::service_t service;
};

TEST_F(static_channel_provider_test, two_requests_share_one_connection_and_get_two_channels) {
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, static_type);
  auto provider = make_provider(b.endpoint());
  outcome_t first, second;
  provider->get_channel(first.recorder());
  // Made before the loop has turned, so both requests are outstanding while the connection is
  // still to be set up.
  provider->get_channel(second.recorder());
  EXPECT_FALSE(first.done() || second.done()) << "never inside get_channel";

  // The serving end gets its streams in turns of its own, so the wait covers them too; otherwise
  // service.streams[1] might be read before it exists.
  ASSERT_TRUE(run_until(io, [&] { return first.done() && second.done() && service.streams.size() == 2; }));
  ASSERT_FALSE(first.error) << first.what();
  ASSERT_FALSE(second.error) << second.what();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  ASSERT_TRUE(first.stream && second.stream);
  EXPECT_EQ(test::accepted(log), 1);
  ASSERT_EQ(a.store.size(), 1u);
  EXPECT_EQ(link_of(a).channel_count(), 2u);

  // Each stream is a channel of its own, both ways.
  first.stream->send({boost::asio::buffer(std::string_view("one"))}, [](std::exception_ptr) {});
  // Both buffers view string literals, which stay valid however late the sends complete.
  second.stream->send({boost::asio::buffer(std::string_view("two"))}, [](std::exception_ptr) {});
  // Compared as a set, so this step does not depend on which service stream belongs to which
  // request.
  const std::set<std::string> got{receive_one(io, *service.streams[0]), receive_one(io, *service.streams[1])};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
  // Here the pairing does matter: stream 0 must lead to the first request and stream 1 to the
  // second, so the channels have to be accepted in the order they were asked for.
  EXPECT_EQ(pass(io, *service.streams[0], *first.stream, "back") + pass(io, *service.streams[1], *second.stream, "back"),
            "backback");

  // Nothing of a request stays with the provider: a third one connects
  // again, and the connector keeps the stored link for the channel.
  outcome_t third;
  provider->get_channel(third.recorder());
  ASSERT_TRUE(run_until(io, [&] { return third.done(); }));
  ASSERT_FALSE(third.error) << third.what();
  EXPECT_EQ(log.count("Node connector: already connected to BBBB0002; dropping redundant connection"), 1);
  EXPECT_EQ(a.store.size(), 1u);
  // The first two streams are still held by their outcomes, so the third channel makes 3 on the
  // same link.
  EXPECT_EQ(link_of(a).channel_count(), 3u);
  EXPECT_TRUE(log.starting_with("Static").empty()) << "the static provider writes no log lines";

  // A channel the caller drops closes on the link; the link stays.
  first.stream.reset();
  // Closing needs turns of the loop; 3 channels less the dropped one leave 2.
  ASSERT_TRUE(run_until(io, [&] { return link_of(a).channel_count() == 2u; }));
  EXPECT_TRUE(link_of(a).is_open());
}

TEST_F(static_channel_provider_test, the_uplinks_answer_decides_and_a_bad_one_closes_only_the_channel) {
  b.listen();
  answering.serve(b.store);
  const std::string endpoint = endpoint_text(b.endpoint());
  const std::string prefix = "Cannot open channel " + static_type.name + " with " + endpoint + ": ";
  using answer_t = answering_t::answer_t;
  struct case_t {
    const char* name;
    answer_t answer;
    std::string error;  // empty: a channel
    boost::system::error_code code;
  };
  const auto incompatible = link::make_error_code(link::incompatible_versions);
  const auto invalid = link::make_error_code(link::channel_data_invalid);
  // Each row pairs the serving end's answer with what the caller must get. Against client 3.1, an
  // uplink at 3.9 passes because the major is equal, while 4.0 is refused. Properties that are
  // missing or do not parse refuse the channel even though the serving end accepted it.
  const case_t cases[] = {
      {"same major, other minor", {answer_t::accept, make_uplink_properties({"x", 3, 9}), nullptr}, "", {}},
      {"another major",
       {answer_t::accept, make_uplink_properties({"x", 4, 0}), nullptr},
       prefix + "incompatible protocol versions: uplink 4.0 client 3.1",
       incompatible},
      {"no properties", {answer_t::accept, "", nullptr}, prefix + invalid.message(), invalid},
      {"garbage", {answer_t::accept, "\xff\xff\xff", nullptr}, prefix + invalid.message(), invalid},
      {"refused by the uplink",
       {answer_t::reject, "", util::make_exception_ptr(incompatible, "refused here")},
       prefix + "refused here",
       incompatible},
  };
  auto provider = make_provider(b.endpoint());
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before every request, so the reply to each get_channel is the one of its own row.
    answering.decide = [&] { return c.answer; };
    outcome_t outcome;
    provider->get_channel(outcome.recorder());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
    EXPECT_EQ(outcome.calls, 1);
    if (c.error.empty()) {
      EXPECT_FALSE(outcome.error) << outcome.what();
      EXPECT_TRUE(outcome.stream);
      // Leaving the iteration destroys outcome and with it the accepted stream. The next row waits
      // for zero channels on both links, which could not come about if this one stayed open.
      continue;
    }
    EXPECT_FALSE(outcome.stream);
    EXPECT_TRUE(outcome.is_provider_error());
    EXPECT_EQ(outcome.what(), c.error);
    // The code is carried beside the text: a different major and the uplink's own refusal both
    // give incompatible_versions, unusable properties give channel_data_invalid.
    EXPECT_EQ(outcome.code(), std::optional(c.code));
    // The refused channel is gone on both ends; the link stays for the next request.
    ASSERT_TRUE(run_until(io, [&] { return link_of(a).channel_count() == 0 && link_of(b).channel_count() == 0; }));
    EXPECT_TRUE(link_of(a).is_open());
  }
  // One request for each of the five rows: a bad answer is not followed by another attempt, and
  // all of them travel over the one stored link.
  EXPECT_EQ(answering.requests, 5);
  EXPECT_EQ(a.store.size(), 1u);
}

TEST_F(static_channel_provider_test, a_refused_connection_is_a_connect_failure_with_its_code) {
  // The port must have no listener, so that the connection is refused; b takes the same port
  // further down.
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), free_port(io));
  auto provider = make_provider(endpoint);
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.is_provider_error());
  // The reason is built from system_error and not written out, because its wording depends on the
  // platform and on Boost.
  EXPECT_EQ(outcome.what(), "Cannot connect to 127.0.0.1:" + std::to_string(endpoint.port()) + ": " +
                                boost::system::system_error(boost::asio::error::connection_refused).what());
  EXPECT_EQ(outcome.code(), std::optional(boost::system::error_code(boost::asio::error::connection_refused)));
  EXPECT_FALSE(outcome.stream);

  // No retry of its own, and nothing remembered: the next request connects afresh.
  b.listen(endpoint.address(), endpoint.port());
  channel_acceptor_t acceptor(&service, io, b.store, static_type);
  outcome_t retry;
  provider->get_channel(retry.recorder());
  ASSERT_TRUE(run_until(io, [&] { return retry.done(); }));
  EXPECT_FALSE(retry.error) << retry.what();
}

TEST_F(static_channel_provider_test, a_failed_handshake_is_a_connect_failure) {
  node_t keyless(io, link::node_id_t(0xCCCC0003), {"", "", "", ""});
  keyless.listen();
  auto provider = make_provider(keyless.endpoint());
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done(); }));
  // The node does listen, so it is the SSH handshake that fails and not the TCP connect. The
  // caller still gets the same "Cannot connect to" beginning as for a refused connection.
  EXPECT_EQ(outcome.what(), "Cannot connect to " + endpoint_text(keyless.endpoint()) +
                                ": SSH handshake: No common key exchange algorithm");
  EXPECT_TRUE(outcome.is_provider_error());
}

TEST_F(static_channel_provider_test, destroyed_while_connecting_it_calls_nothing_and_opens_no_channel) {
  b.listen();
  answering.serve(b.store);
  auto provider = make_provider(b.endpoint());
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // The loop has not turned since get_channel, so the provider goes while the connect is still
  // under way.
  provider.reset();
  // The connect goes on; its link is stored under the store's rules.
  ASSERT_TRUE(run_until(io, [&] { return a.store.size() == 1 && b.store.size() == 1; }));
  // Gives a late callback or channel request the chance to show itself; without these turns the
  // zeros below could hold merely because nothing had run yet.
  settle();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(answering.requests, 0);
  EXPECT_EQ(link_of(a).channel_count(), 0u);
}

TEST_F(static_channel_provider_test, destroyed_while_opening_it_calls_nothing_and_closes_the_late_channel) {
  b.listen();
  answering.serve(b.store);
  // Holding leaves the request unanswered in answering.held until accept_held, which opens a gap
  // to destroy the provider in.
  answering.decide = [] { return answering_t::answer_t{answering_t::answer_t::hold, "", nullptr}; };
  auto provider = make_provider(b.endpoint());
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  // By now the link is up and the channel request has reached b, so the provider is destroyed
  // between its question and the answer.
  ASSERT_TRUE(run_until(io, [&] { return answering.held.size() == 1; }));
  provider.reset();

  answering.accept_held(make_uplink_properties(static_type));
  // The opening end closes the channel as soon as the answer arrives; the serving end hears it.
  ASSERT_TRUE(run_until(io, [&] { return !answering.users.back().errors.empty(); }));
  settle();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(link_of(a).channel_count(), 0u);
  EXPECT_EQ(link_of(b).channel_count(), 0u);
  EXPECT_TRUE(link_of(a).is_open());
}

// A link the peer opened says only who the peer claims to be: the provider dials the endpoint itself and
// carries the channel on its own link, leaving the peer's link alone.
TEST_F(static_channel_provider_test, a_link_the_peer_opened_is_not_taken_for_its_endpoint) {
  a.listen();
  b.listen();
  channel_acceptor_t acceptor(&service, io, b.store, static_type);
  link::test::connect_outcome_t linked;
  // Here b dials a, so the first link in a's store is one that a did not open.
  b.connector.connect(a.endpoint(), linked.recorder());
  ASSERT_TRUE(run_until(io, [&] { return linked.done() && a.store.size() == 1; }));
  ASSERT_FALSE(linked.error) << linked.what();

  auto provider = make_provider(b.endpoint());
  outcome_t outcome;
  provider->get_channel(outcome.recorder());
  ASSERT_TRUE(run_until(io, [&] { return outcome.done() && service.streams.size() == 1; }));
  ASSERT_FALSE(outcome.error) << outcome.what();
  // A second link that a dialled itself was dropped as redundant in the first test; a link
  // accepted from b and one dialled to b are both kept.
  ASSERT_EQ(a.store.size(), 2u);
  for (const auto& [id, entry] : a.store) {
    // The origin tells a's own link from the one it accepted: the channel must be on the first,
    // and the second must carry none.
    const bool own = entry->origin() == link::link_origin_t::connected;
    EXPECT_EQ(entry->link->channel_count(), own ? 1u : 0u);
  }
  EXPECT_EQ(pass(io, *outcome.stream, *service.streams[0], "over its own link"), "over its own link");
}

}  // namespace
}  // namespace vx::channel
