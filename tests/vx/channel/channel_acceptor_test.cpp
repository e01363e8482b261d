/*
 * Tests channel_acceptor_t over a connected pair of links: the acceptor registers its channel type
 * on the links of store b, and the tests request channels from side a. An accepted request gives
 * the opener a reply and a stream, and hands the matching stream to the delegate, here service_t.
 * A refused one gives the opener only an error. Registration is followed through log lines as
 * links are added or erased and as the acceptor goes away. One io_context drives both sides, so
 * nothing moves until a test runs the loop.
 */
#include "vx/channel/channel_acceptor.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "vx/channel/channel_properties.hpp"
#include "vx/link/link_recorders.hpp"  // tests/vx/link
#include "vx/link/stored_links.hpp"    // tests/vx/link

namespace vx::channel {
namespace {

using link::test::describe;

// The numbers are the major and minor protocol version, shown as "uplink 1.7" in the rejection
// message.
const channel_type_t acceptor_type{"url-test@vexad.invalid", 1, 7};

// Takes ownership of the accepted streams, which keeps them alive until a test clears them. Both
// vectors grow together, so an index in one fits the other.
class service_t final : public channel_acceptor_t::delegate_t {
public:
  void on_channel_client(link::link_store_t::position_t link, std::unique_ptr<io::message_stream_t> stream) override {
    links.push_back(link);
    streams.push_back(std::move(stream));
  }

  std::vector<link::link_store_t::position_t> links;
  std::vector<std::unique_ptr<io::message_stream_t>> streams;
};

// A channel provider's part, on the opening node.
struct opened_t {
  // Needed beside `error`, which is null both while the request is pending and after it was
  // accepted.
  bool done = false;
  std::exception_ptr error;
  std::string reply;
  std::unique_ptr<link::channel_message_stream_t> stream;
};

class channel_acceptor_test : public ::testing::Test {
protected:
  // Both sides share one event loop, so the same context is passed twice.
  void run_until(const std::function<bool()>& done) { vx::test::run_both_until(io, io, done); }

  // Opens a channel from a's side with the given request data.
  opened_t open(const std::string& data) {
    opened_t result;
    auto stream = std::make_unique<link::channel_message_stream_t>(io, link::link_ref_t(pair.store_a, pair.a));
    // A plain pointer for the request, because the callback later moves the owning pointer into
    // the result. After a refusal ownership stays here and the stream is destroyed when open()
    // returns.
    auto* user = stream.get();
    pair.link_a().request_channel(acceptor_type.name, data, user,
                                  [&](std::exception_ptr error, boost::asio::const_buffer reply,
                                      link::link_t::channel_position_t channel) {
                                    result.done = true;
                                    result.error = error;
                                    // Copied because a const_buffer only refers to memory it does
                                    // not own.
                                    result.reply.assign(static_cast<const char*>(reply.data()), reply.size());
                                    if (!error) {
                                      // The channel is set before the move, which leaves `stream`
                                      // null.
                                      stream->set_channel(channel);
                                      result.stream = std::move(stream);
                                    }
                                  });
    // The callback refers to local variables of open(), so the loop has to run until it has fired
    // before they go out of scope.
    run_until([&] { return result.done; });
    return result;
  }

  // Declared before the acceptor so that it already captures the "registering" line logged while
  // the acceptor is constructed.
  link::test::log_lines_t log;
  boost::asio::io_context io;
  link::test::stored_pair_t pair{io, io};
  service_t service;
  // Optional so that a test can destroy the acceptor early. Declared last, it is built when link b
  // is already stored, and destroyed before the service, the loop and the store it was given.
  std::optional<channel_acceptor_t> acceptor{std::in_place, &service, io, pair.store_b, acceptor_type};
};

TEST_F(channel_acceptor_test, a_compatible_opener_gets_a_channel_and_the_service_its_stream) {
  EXPECT_TRUE(log.has("0 Link 0000000A B: registering channel acceptor for channel " + acceptor_type.name));
  opened_t opened = open(make_client_properties({acceptor_type.name, 1, 0}));
  ASSERT_FALSE(opened.error) << describe(opened.error);
  EXPECT_EQ(opened.reply, make_uplink_properties(acceptor_type));
  EXPECT_FALSE(check_uplink_properties({acceptor_type.name, 1, 0}, boost::asio::buffer(opened.reply)));
  ASSERT_EQ(service.streams.size(), 1u);
  // The delegate gets the link's position in the accepting store, not the one on the opener's
  // side.
  EXPECT_EQ(service.links[0], pair.b);

  // Whole messages both ways through the two streams.
  const std::string question = "question";
  opened.stream->send({boost::asio::buffer(question)}, [](std::exception_ptr) {});
  std::string got;
  service.streams[0]->receive([&](std::exception_ptr error, boost::asio::const_buffer m) {
    EXPECT_FALSE(error);
    got.assign(static_cast<const char*>(m.data()), m.size());
  });
  run_until([&] { return !got.empty(); });
  EXPECT_EQ(got, question);
  const std::string answer = "answer";
  service.streams[0]->send({boost::asio::buffer(answer)}, [](std::exception_ptr) {});
  // A non-empty `got` is what ends the wait, so the old question must go first or the next wait
  // would be over before the answer arrives.
  got.clear();
  opened.stream->receive([&](std::exception_ptr error, boost::asio::const_buffer m) {
    EXPECT_FALSE(error);
    got.assign(static_cast<const char*>(m.data()), m.size());
  });
  run_until([&] { return !got.empty(); });
  EXPECT_EQ(got, answer);
}

TEST_F(channel_acceptor_test, openers_are_checked_by_their_version) {
  struct case_t {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted
  };
  // Only a differing major version is refused; minor 0 is accepted against the acceptor's 7. The
  // number in the error text goes with the reason, not with the attempt: both rows with unreadable
  // data give 1, although they come after the mismatch that gives 2.
  const case_t cases[] = {
      {"other minor", make_client_properties({"x", 1, 0}), ""},
      {"only the major", std::string("\x08\x01", 2), ""},
      {"other major", make_client_properties({"x", 2, 0}),
       "Open VexaD channel:2 incompatible protocol versions: uplink 1.7 client 2.0"},
      {"empty data", "", "Open VexaD channel:1 channel type specific data invalid"},
      {"garbage", "\xff\xff", "Open VexaD channel:1 channel type specific data invalid"},
  };
  std::size_t accepted = 0;
  for (const case_t& c : cases) {
    opened_t opened = open(c.data);
    EXPECT_EQ(opened.error ? describe(opened.error) : "", c.error) << c.name;
    if (c.error.empty()) ++accepted;
    // The service keeps its streams, so the count may grow only by accepted rows; a refused opener
    // must not reach the delegate.
    EXPECT_EQ(service.streams.size(), accepted) << c.name;
  }
  // A refusal costs the opener its channel, not the link.
  EXPECT_TRUE(pair.link_a().is_open());
  EXPECT_TRUE(log.has("0 Link 0000000A B: channel request rejected: incompatible protocol versions: uplink 1.7 "
                      "client 2.0"));
}

TEST_F(channel_acceptor_test, links_stored_later_get_the_type_too) {
  auto other = vx::test::make_ssh_pair(io, io);
  auto link = std::make_unique<link::link_t>(io, std::move(other.server));
  // Named before it is stored, because adding it logs the registration under this name.
  link->name = "0000000C C";
  // Drops the lines from the fixture's setup, so the registration found below was logged by add().
  log.lines.clear();
  pair.store_b.add(link::node_id_t(0xC), std::move(link));
  EXPECT_TRUE(log.has("0 Link 0000000C C: registering channel acceptor for channel " + acceptor_type.name));
  // Dropping the far end makes the store lose the new link: its size goes from 2 back to 1, with
  // the fixture's own link left.
  other.client.reset();
  run_until([&] { return pair.store_b.size() == 1; });
  EXPECT_TRUE(log.has("0 Link 0000000C C: unregistering channel acceptor for channel " + acceptor_type.name));
}

TEST_F(channel_acceptor_test, an_erased_link_takes_its_registration_along) {
  opened_t opened = open(make_client_properties({"x", 1, 0}));
  ASSERT_FALSE(opened.error);
  // The streams of both ends are released before the link they run over is closed.
  service.streams.clear();
  opened.stream.reset();
  pair.link_a().close();
  run_until([&] { return pair.store_b.size() == 0; });
  EXPECT_TRUE(log.has("0 Link 0000000A B: unregistering channel acceptor for channel " + acceptor_type.name));
  // A stopped io_context runs nothing until restarted; the poll then runs handlers left over from
  // the closing while the acceptor still exists.
  io.restart();
  io.poll();
  // Destroys the acceptor after its link has gone, when there is no registration left on that link
  // to remove.
  acceptor.reset();
}

TEST_F(channel_acceptor_test, a_gone_acceptor_leaves_its_type_unregistered) {
  acceptor.reset();
  EXPECT_TRUE(log.has("0 Link 0000000A B: unregistering channel acceptor for channel " + acceptor_type.name));
  // The same request is accepted while the acceptor exists. Now the type is unknown to the link,
  // so the error is the general refusal and not one of the acceptor's own texts.
  opened_t opened = open(make_client_properties({"x", 1, 0}));
  EXPECT_EQ(describe(opened.error), "Open channel:1 administratively prohibited");
  EXPECT_TRUE(service.streams.empty());
}

}  // namespace
}  // namespace vx::channel
