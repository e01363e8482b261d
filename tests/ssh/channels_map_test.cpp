/*
 * Checks how received channel messages are routed by local number, and how those numbers are taken
 * and given back. The fixture opens channels with numbers from an allocator, feeds encoded
 * messages to the map's handlers and records the packets the map hands to its delegate. When the
 * user closes first, the map's entry outlives the channel object; when the peer closes first, the
 * object outlives the entry. In both cases the number returns to the allocator with the end of the
 * entry. Failing all channels and detaching the map are the endings that do not involve the peer.
 */
#include "ssh/channels_map.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/connection_messages.hpp"
#include "ssh/connection_test_util.hpp"  // tests/ssh
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/local_id.hpp"
#include "ssh/log_capture.hpp"  // tests/ssh

namespace zt::ssh::connection {
namespace {

namespace peer = test::peer;
using test::outcome_t;
using test::record_into;

class recording_map_delegate_t : public channels_map_t::delegate_t {
public:
  void send_packet(std::string payload) override { sent.push_back(std::move(payload)); }
  std::vector<std::string> sent;
};

class map_test : public ::testing::Test {
protected:
  // Opens a channel as an open completion would; the peer's number is local id + 100.
  std::unique_ptr<channel_impl_t> open(channel_params_t remote = {}) {
    util::local_id_t id = ids.allocate();
    // Worked out before the call below, because that call moves id away and the order in which
    // arguments are evaluated is not fixed.
    const std::uint32_t remote_id = id.value() + 100;
    return map.add_channel(std::move(id), remote_id, channel_params_t(), remote);
  }

  // Hands a received channel message to the map's handler for its number.
  void receive(const std::string& payload) {
    // The first byte is the message number, and the handlers get what follows it. The payload must
    // not be empty, or the size would wrap around.
    const char* body = payload.data() + 1;
    const std::size_t size = payload.size() - 1;
    switch (static_cast<unsigned char>(payload[0])) {
      case 93: return map.handle_window_adjust(body, size);
      case 94: return map.handle_data(body, size);
      case 95: return map.handle_extended_data(body, size);
      case 96: return map.handle_eof(body, size);
      case 97: return map.handle_close(body, size);
      case 98: return map.handle_request(body, size);
      case 99: return map.handle_success(body, size);
      case 100: return map.handle_failure(body, size);
    }
    FAIL() << "not a channel message";
  }

  // Gives the description of the protocol error, or "accepted" when nothing was thrown, so that a
  // test can compare one string for either outcome.
  std::string receive_error(const std::string& payload) {
    try {
      receive(payload);
    } catch (const exception_t& e) {
      EXPECT_EQ(e.disconnect_reason(), 2u);
      return e.description();
    }
    return "accepted";
  }

  void run() {
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  util::local_id_allocator_t ids;
  recording_map_delegate_t delegate;
  // Declared after io, ids and delegate, so that it is destroyed while they still exist.
  channels_map_t map{io, &delegate};
};

TEST_F(map_test, passive_close_answers_finishes_and_frees_the_id) {
  auto channel = open();
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  // Everything happens inside this call: the CLOSE answer to the peer's number 100, the error for
  // the pending read, and the release of number 0. The user still holds the channel object, but it
  // is finished and its destruction sends no second CLOSE.
  receive(peer::close(0));
  EXPECT_EQ(delegate.sent, std::vector<std::string>{build_channel_message(97, 100)});
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->error.message(), "Channel has been closed");
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(ids.next_id(), 0u);
  // The user lets go later: nothing more is sent.
  channel.reset();
  EXPECT_EQ(delegate.sent.size(), 1u);
}

TEST_F(map_test, active_close_waits_for_the_peer_and_drops_messages_meanwhile) {
  test::log_capture_t capture(log_channel, 3);
  auto channel = open();
  // The entry and its number have to stay until the peer's CLOSE arrives, as messages for number 0
  // may still be under way; given out again too early, the number would route them to a new
  // channel. Until then they are dropped, even a request that wants a reply.
  channel.reset();
  EXPECT_EQ(delegate.sent, std::vector<std::string>{build_channel_message(97, 100)});
  EXPECT_EQ(map.size(), 1u);
  receive(peer::data(0, "late"));
  receive(peer::window_adjust(0, 10));
  receive(peer::request(0, "exit-status", true));
  EXPECT_TRUE(capture.has("Channel (0, 100): ignore received message, wait for SSH_MSG_CHANNEL_CLOSE"));
  EXPECT_EQ(delegate.sent.size(), 1u);  // no answer to the request, no second CLOSE
  EXPECT_EQ(ids.next_id(), 1u);
  receive(peer::close(0));
  EXPECT_EQ(delegate.sent.size(), 1u);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(ids.next_id(), 0u);
  EXPECT_TRUE(capture.has("Channel (0, 100): active close"));
  EXPECT_TRUE(capture.has("Channel (0, 100): closed"));
  EXPECT_TRUE(capture.has("Channel (X, 100): sending SSH_MSG_CHANNEL_CLOSE (remote_id=100)"));
}

TEST_F(map_test, ids_are_reused_smallest_first) {
  auto c0 = open();
  auto c1 = open();
  auto c2 = open();
  EXPECT_TRUE(map.contains(0) && map.contains(1) && map.contains(2));
  c1.reset();
  receive(peer::close(1));
  // Number 1 is the gap between 0 and 2, so it is used before 3. Opening sends nothing here, hence
  // the last packet is still the CLOSE to 101.
  auto again = open();
  EXPECT_TRUE(map.contains(1));
  EXPECT_EQ(delegate.sent.back(), build_channel_message(97, 101));
  again.reset();
  receive(peer::close(1));
  receive(peer::close(2));
  receive(peer::close(0));
  EXPECT_EQ(ids.next_id(), 0u);
  EXPECT_TRUE(ids.freed().empty());
  auto next = open();
  EXPECT_TRUE(map.contains(0));
}

TEST_F(map_test, passive_closes_in_any_order_bring_the_allocator_back_to_its_start) {
  const std::vector<std::vector<std::uint32_t>> orders = {{2, 1, 0}, {0, 1, 2}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    std::vector<std::unique_ptr<channel_impl_t>> channels;
    // The vector keeps the channel objects alive while the closes arrive, so the numbers come back
    // through the closes and not through destruction. Whichever channel closes first, no freed
    // number is left over after the third.
    for (int i = 0; i < 3; ++i) channels.push_back(open());
    for (std::uint32_t id : order) receive(peer::close(id));
    EXPECT_EQ(ids.next_id(), 0u);
    EXPECT_TRUE(ids.freed().empty());
  }
}

TEST_F(map_test, unknown_recipient_ends_the_connection) {
  test::log_capture_t capture(log_channel, 1);
  auto channel = open();
  struct case_t {
    const char* name;
    std::string payload;
    bool logged;
  };
  const case_t cases[] = {
      {"data", peer::data(3, "x"), true},
      {"window adjust", peer::window_adjust(3, 1), true},
      {"extended data", peer::extended(3, 1, "x"), true},
      {"eof", peer::eof(3), true},
      {"request", peer::request(3, "x", false), true},
      {"success", peer::success(3), true},
      {"failure", peer::failure(3), true},
      {"close", peer::close(3), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the log line of an earlier case would still be found in the close case, which
    // throws without logging it.
    capture.lines.clear();
    EXPECT_EQ(receive_error(c.payload), "ssh-connection: Channel not found: 3");
    EXPECT_EQ(capture.has("Channel (3, X): error: requested channel is not open"), c.logged);
  }
}

TEST_F(map_test, trailing_bytes_and_short_messages_are_refused) {
  auto channel = open();
  EXPECT_EQ(receive_error(peer::eof(0) + "x"), "ssh-connection: Invalid message format");
  EXPECT_EQ(receive_error(peer::close(0) + "x"), "ssh-connection: Invalid message format");
  EXPECT_EQ(receive_error(peer::data(0, "ab") + "x"), "ssh-connection: Invalid message format");
  EXPECT_EQ(receive_error(peer::window_adjust(0, 1) + "x"), "ssh-connection: Invalid message format");
  EXPECT_EQ(receive_error(peer::success(0) + "x"), "ssh-connection: Invalid message format");
  // 0x60 is 96, the EOF message, followed by only two of the four bytes of the channel number. The
  // length is given because the string would otherwise end at the first zero.
  EXPECT_EQ(receive_error(std::string("\x60\0\0", 3)), "Unexpected end of packet");
  // A request keeps what follows as its data.
  receive(peer::request(0, "x", false, "trailing"));
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(map_test, messages_reach_their_channel) {
  auto channel = open(channel_params_t(0, 100));
  channel->open_subchannel(1);
  const std::string bytes(10, 'w');
  auto write = std::make_shared<outcome_t>();
  channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write));
  receive(peer::window_adjust(0, 4));
  EXPECT_EQ(write->count, 4u);
  EXPECT_EQ(delegate.sent.back(), build_data(100, 0, "wwww"));

  receive(peer::data(0, "normal"));
  receive(peer::extended(0, 1, "err"));
  std::string sink(16, '\0');
  auto read = std::make_shared<outcome_t>();
  channel->subchannel(1)->async_read_some(sink.data(), sink.size(), record_into(read));
  run();
  EXPECT_EQ(sink.substr(0, read->count), "err");

  std::vector<bool> replies;
  channel->send_request("exec", "cmd", [&](bool ok) { replies.push_back(ok); });
  EXPECT_EQ(delegate.sent.back(), build_channel_request(100, "exec", true, "cmd"));
  channel->send_request("exec", "cmd", [&](bool ok) { replies.push_back(ok); });
  receive(peer::success(0));
  receive(peer::failure(0));
  EXPECT_EQ(replies, (std::vector<bool>{true, false}));

  receive(peer::request(0, "keepalive", true));
  // The first 100 is the message number of a failure, the second the peer's number for the
  // channel. No delegate is set, so the request is refused.
  EXPECT_EQ(delegate.sent.back(), build_channel_message(100, 100));

  receive(peer::eof(0));
  auto end = std::make_shared<outcome_t>();
  std::string rest(16, '\0');
  // The "normal" bytes delivered earlier are still buffered, so the first read gets them, and only
  // the second, started inside the handler, meets the end. Both record into the same outcome, and
  // the later one is what the test sees.
  channel->async_read_some(rest.data(), rest.size(), [&, end](auto error, auto count) {
    record_into(end)(error, count);
    channel->async_read_some(rest.data(), rest.size(), record_into(end));
  });
  run();
  EXPECT_EQ(end->error.message(), "End of channel data");
}

TEST_F(map_test, sender_messages_carry_the_remote_id) {
  auto channel = open();
  const std::string bytes = "abc";
  channel->async_write_some({boost::asio::buffer(bytes)}, [](auto, auto) {});
  channel->open_subchannel(1);
  channel->subchannel(1)->async_write_some({boost::asio::buffer(bytes)}, [](auto, auto) {});
  std::string big(98304, '\0');
  // Two full packets make 98304 bytes, half the window of 196608, so one read of them all gives
  // exactly one adjustment.
  for (int i = 0; i < 2; ++i) receive(peer::data(0, std::string(49152, 'd')));
  channel->async_read_some(big.data(), big.size(), [](auto, auto) {});
  EXPECT_EQ(delegate.sent, (std::vector<std::string>{build_data(100, 0, "abc"), build_data(100, 1, "abc"),
                                                     build_window_adjust(100, 98304)}));
}

TEST_F(map_test, fail_all_finishes_every_channel_and_frees_every_id) {
  auto a = open();
  auto b = open();
  auto closing = open();
  closing.reset();
  // Counted after the third channel has sent its CLOSE. fail_all() drops that entry too, although
  // the peer has not answered, and sends nothing for any of the three.
  const std::size_t sent_before = delegate.sent.size();
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  b->async_read_some(sink.data(), sink.size(), record_into(read));
  map.fail_all(make_error_code(canceled));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(ids.next_id(), 0u);
  EXPECT_TRUE(ids.freed().empty());
  EXPECT_EQ(read->error, make_error_code(canceled));
  EXPECT_TRUE(read->error == boost::system::errc::operation_canceled);
  a.reset();
  b.reset();
  EXPECT_EQ(delegate.sent.size(), sent_before);
}

TEST_F(map_test, a_handler_may_destroy_another_channel_while_all_fail) {
  auto a = open();
  auto b = open();
  std::string sink(8, '\0');
  auto read_b = std::make_shared<outcome_t>();
  // The test relies on a being finished before b. Its handler destroys b while fail_all() still
  // has b ahead of it, so fail_all() must not go on using b, and read_b is not called.
  a->async_read_some(sink.data(), sink.size(), [&](auto, auto) { b.reset(); });
  b->async_read_some(sink.data(), sink.size(), record_into(read_b));
  map.fail_all(make_error_code(canceled));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(read_b->done);
  EXPECT_EQ(map.size(), 0u);
}

// A detached map finishes nothing: its channels end one by one as their
// users let go, and none of them sends anything.
TEST_F(map_test, a_detached_map_leaves_its_channels_to_their_users_and_sends_nothing) {
  auto a = open();
  auto b = open();
  const std::size_t sent_before = delegate.sent.size();
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  a->async_read_some(sink.data(), sink.size(), record_into(read));
  map.detach();
  EXPECT_FALSE(read->done);
  EXPECT_EQ(map.size(), 2u);
  a.reset();
  b.reset();
  run();
  EXPECT_FALSE(read->done);
  EXPECT_EQ(delegate.sent.size(), sent_before);
}

TEST_F(map_test, received_messages_are_logged_before_routing) {
  test::log_capture_t capture(log_channel, 2);
  auto channel = open();
  // The peer's number shows as X in these lines because they are written before the channel is
  // looked up. The extended data is logged as well, although type 1 is not open.
  receive(peer::window_adjust(0, 5));
  receive(peer::data(0, "abc"));
  receive(peer::extended(0, 1, "e"));
  receive(peer::request(0, "env", false, "xy"));
  receive(peer::eof(0));
  EXPECT_TRUE(capture.has("Channel (0, X): received SSH_MSG_CHANNEL_WINDOW_ADJUST (add=5)"));
  EXPECT_TRUE(capture.has("Channel (0, X): received SSH_MSG_CHANNEL_DATA (3 bytes)"));
  EXPECT_TRUE(capture.has("Channel (0, X): received SSH_MSG_CHANNEL_EXTENDED_DATA (type=1, 1 bytes)"));
  EXPECT_TRUE(
      capture.has("Channel (0, X): received SSH_MSG_CHANNEL_REQUEST (type='env', want_reply=0, +2 request-specific bytes)"));
  EXPECT_TRUE(capture.has("Channel (0, X): received SSH_MSG_CHANNEL_EOF"));
}

}  // namespace
}  // namespace zt::ssh::connection
