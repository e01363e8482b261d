/*
 * Drives a connection_t against a fake transport layer and checks what it sends, what it reports
 * and how it ends. Tests push the peer's payloads in through deliver, or raise transport errors
 * directly, then compare the sent payloads, the recorded disconnect and the recording delegate's
 * lists. The fixture shares the transport state with the fake, so the tests can still inspect it
 * once the connection is gone. Some effects come straight from the call and others are posted, so
 * tests run the io_context before checking the posted ones. The cases cover global requests,
 * channel opening, channel traffic, the ways a connection can end, and keep-alive.
 */
#include "ssh/connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/connection_messages.hpp"
#include "ssh/connection_test_util.hpp"     // tests/ssh
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/log_capture.hpp"              // tests/ssh
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh

namespace zt::ssh::connection {
namespace {

using namespace std::chrono_literals;
namespace peer = test::peer;
using test::fake_transport_layer_t;
using test::outcome_t;
using test::record_into;

// Holds what an open_channel completion reported. It owns the channel, so dropping the record also
// destroys a channel nobody has moved out.
struct opened_t {
  int calls = 0;
  // Starts at a value the tests don't expect from a completion, so a completion that never ran
  // can't pass for success, which is reason 0.
  unsigned reason = 99;
  std::string description;
  std::string data;
  std::unique_ptr<channel_t> channel;
};

// Each test starts with a connection that is built but not started, which leaves room to set
// keep-alive parameters or a log capture first.
class connection_test : public ::testing::Test {
protected:
  connection_test() {
    connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_layer_t>(transport));
  }

  // The connection gets the delegate's address. Tests that loop over cases assign a new value to
  // the same delegate object, so the address stays good.
  void start() { connection->start(&delegate); }

  // Delivers a payload the way the transport layer does, message filter first.
  void deliver(const std::string& payload) {
    // Two checks are needed: the first for the pointer to the filter, the second for an empty
    // callable behind it, which would throw when called.
    if (transport->filter && *transport->filter) (*transport->filter)(boost::asio::buffer(payload));
    fake_transport_layer_t::deliver(transport, payload);
  }

  // The completion shares ownership of the record, so it may run late, or be destroyed without
  // running, whatever the test still holds.
  connection_t::open_completion_t record_open(std::shared_ptr<opened_t> opened) {
    return [opened](unsigned reason, std::string description, boost::asio::const_buffer data,
                    std::unique_ptr<channel_t> channel) {
      ++opened->calls;
      opened->reason = reason;
      opened->description = std::move(description);
      // The buffer only points at the bytes, so they are copied while the completion runs.
      opened->data.assign(static_cast<const char*>(data.data()), data.size());
      opened->channel = std::move(channel);
    };
  }

  // Opens a channel from this side and confirms it as the peer.
  std::unique_ptr<channel_t> open_confirmed(std::uint32_t peer_id, channel_params_t remote = {}) {
    // Works without running the loop, because the completion is called while the confirmation is
    // being delivered. `remote` is what the peer grants: the window and packet size that limit our
    // writes, not our own receive window.
    auto opened = std::make_shared<opened_t>();
    connection->open_channel({"session", "", {}}, record_open(opened));
    const std::string open = transport->sent.back();
    // Skips the message number byte and reads back the id the connection picked, so the
    // confirmation reaches the right channel whatever ids are already in use.
    const channel_open_t message = parse_channel_open(std::string_view(open).substr(1));
    deliver(peer::confirmation(message.sender, peer_id, remote.window(), remote.max_packet()));
    return std::move(opened->channel);
  }

  // Holds a value only if this side asked the transport to disconnect. When the transport itself
  // reports the failure it stays empty, which several tests rely on.
  std::optional<test::disconnect_t> disconnected() const { return transport->disconnected; }

  void run() {
    // An io_context that has run out of work stays stopped, and run would return at once without
    // restart.
    io.restart();
    io.run();
  }

  std::vector<std::string> sent_numbers() const {
    std::vector<std::string> numbers;
    for (const std::string& payload : transport->sent) {
      // The cast keeps message numbers above 127 from turning negative where char is signed.
      numbers.push_back(std::to_string(static_cast<unsigned char>(payload[0])));
    }
    return numbers;
  }

  // Members are destroyed in reverse order, so the connection goes first, while the io_context,
  // transport state and delegate it uses still exist.
  boost::asio::io_context io;
  std::shared_ptr<fake_transport_layer_t::state_t> transport = std::make_shared<fake_transport_layer_t::state_t>();
  test::recording_delegate_t delegate;
  std::unique_ptr<connection_t> connection;
};

TEST_F(connection_test, start_takes_the_service_and_asks_for_a_packet) {
  EXPECT_EQ(transport->requests, 0);
  start();
  EXPECT_NE(transport->delegate, nullptr);
  EXPECT_EQ(transport->requests, 1);
  deliver(peer::global_request("x", false));
  EXPECT_EQ(transport->requests, 1);  // the next one, after handling
  EXPECT_TRUE(transport->sent.empty());
}

// Every case must give the same outcome: reason 2 to the peer, a single protocol_error to the
// delegate, and a transport that is released once the loop has run. Only the description differs.
TEST_F(connection_test, protocol_violations_end_the_connection_with_reason_2) {
  struct case_t {
    const char* name;
    std::vector<std::string> payloads;
    std::string description;
  };
  // The bytes are message numbers in hex, so '\x51' is 81. The eof case names channel 0, which was
  // never opened, yet expects a format error: the message is parsed in full before the channel is
  // looked up. The short open needs an explicit length, since its zero bytes would otherwise end
  // the string; it stops after two of the four bytes of the type's length.
  const case_t cases[] = {
      {"message 85", {std::string(1, '\x55')}, "ssh-connection: Unexpected message: 85"},
      {"message 3", {std::string(1, '\x03')}, "ssh-connection: Unexpected message: 3"},
      {"request success unasked", {std::string(1, '\x51')}, "ssh-connection: Unexpected message: 81"},
      {"request failure unasked", {std::string(1, '\x52')}, "ssh-connection: Unexpected message: 82"},
      {"open with max packet 0", {peer::open("session", 1, 100, 0)}, "ssh-connection: Invalid channel maximum packet size"},
      {"confirmation unasked", {peer::confirmation(4, 1, 100, 100)}, "ssh-connection: Channel not found: 4"},
      {"failure unasked", {peer::open_failure(4, 1, "")}, "ssh-connection: Channel not found: 4"},
      {"data for a channel never opened", {peer::data(7, "x")}, "ssh-connection: Channel not found: 7"},
      {"eof with a trailing byte", {peer::eof(0) + "x"}, "ssh-connection: Invalid message format"},
      {"short open", {std::string("\x5a\0\0", 3)}, "Unexpected end of packet"},
      {"empty payload", {std::string()}, "Unexpected end of packet"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // An ended connection can't be used again, so each case gets its own transport state, delegate
    // contents and connection.
    transport = std::make_shared<fake_transport_layer_t::state_t>();
    delegate = test::recording_delegate_t();
    connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_layer_t>(transport));
    start();
    for (const std::string& payload : c.payloads) deliver(payload);
    ASSERT_TRUE(disconnected());
    EXPECT_EQ(disconnected()->reason, 2u);
    EXPECT_EQ(disconnected()->description, c.description);
    ASSERT_EQ(delegate.errors.size(), 1u);
    EXPECT_EQ(delegate.errors[0], make_error_code(protocol_error));
    EXPECT_TRUE(connection->ended());
    // The transport is checked for destruction only after the loop has run, not straight after the
    // violation.
    run();
    EXPECT_TRUE(transport->destroyed);
  }
}

// Global requests

TEST_F(connection_test, global_replies_leave_in_arrival_order) {
  start();
  deliver(peer::global_request("first", true, "1"));
  deliver(peer::global_request("quiet", false));
  deliver(peer::global_request("third", true));
  ASSERT_EQ(delegate.global_requests.size(), 3u);
  EXPECT_EQ(delegate.global_requests[0].data, "1");
  // The answer to the third request is held back, because the first two are still open.
  delegate.global_requests[2].reply(true, "three");
  EXPECT_TRUE(transport->sent.empty());
  delegate.global_requests[0].reply(false, "");
  // The request without reply still holds its place.
  EXPECT_EQ(transport->sent, std::vector<std::string>{build_request_failure()});
  // A request that wanted no reply puts nothing on the wire, but settling it frees its place and
  // lets the waiting "three" out.
  delegate.global_requests[1].reply(true, "ignored");
  EXPECT_EQ(transport->sent, (std::vector<std::string>{build_request_failure(), build_request_success("three")}));
}

TEST_F(connection_test, global_replies_in_every_answer_order) {
  // The numbers are request indexes in the order they are answered. With {1, 2, 0} nothing can
  // leave until 0 is answered, and then all three go out as 0, 1, 2.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    transport = std::make_shared<fake_transport_layer_t::state_t>();
    delegate = test::recording_delegate_t();
    connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_layer_t>(transport));
    start();
    for (int i = 0; i < 3; ++i) deliver(peer::global_request("r" + std::to_string(i), true));
    for (int i : order) delegate.global_requests[i].reply(true, std::to_string(i));
    EXPECT_EQ(transport->sent, (std::vector<std::string>{build_request_success("0"), build_request_success("1"),
                                                         build_request_success("2")}));
  }
}

// If the second call counted, it would be taken as the answer to "b" or send an extra message, and
// the peer's matching of replies would slip by one.
TEST_F(connection_test, global_reply_called_twice_does_nothing_the_second_time) {
  start();
  deliver(peer::global_request("a", true));
  deliver(peer::global_request("b", true));
  auto reply_a = delegate.global_requests[0].reply;
  reply_a(true, "");
  reply_a(false, "");
  EXPECT_EQ(transport->sent.size(), 1u);
  delegate.global_requests[1].reply(false, "");
  EXPECT_EQ(transport->sent, (std::vector<std::string>{build_request_success(""), build_request_failure()}));
}

// The delegate may keep a reply function longer than the connection lives. It is called once after
// disconnect and once after destruction, and both calls must be harmless.
TEST_F(connection_test, global_reply_after_the_end_does_nothing) {
  start();
  deliver(peer::global_request("a", true));
  auto reply = delegate.global_requests[0].reply;
  connection->disconnect(11, "");
  reply(true, "");
  connection.reset();
  reply(true, "");
  // The disconnect doesn't show up here, since the fake records it apart from the sent payloads.
  EXPECT_EQ(sent_numbers(), std::vector<std::string>{});
}

TEST_F(connection_test, own_global_requests_get_their_replies_in_order) {
  start();
  std::vector<std::string> replies;
  connection->send_global_request("one", boost::asio::buffer("d", 1),
                                  [&](bool ok, boost::asio::const_buffer data) {
                                    replies.push_back(std::to_string(ok) +
                                                      std::string(static_cast<const char*>(data.data()), data.size()));
                                  });
  // An empty handler means no reply is wanted. The request goes out with want_reply false and
  // takes no place in the queue, so the second reply belongs to "two".
  connection->send_global_request("quiet", {}, {});
  connection->send_global_request("two", {}, [&](bool ok, boost::asio::const_buffer data) {
    replies.push_back(std::to_string(ok) + std::to_string(data.size()));
  });
  EXPECT_EQ(transport->sent[0], build_global_request("one", true, "d"));
  EXPECT_EQ(transport->sent[1], build_global_request("quiet", false, ""));
  deliver(build_request_success("port"));
  deliver(build_request_failure());
  // Each entry is the success flag followed by the data or its size: true with "port" gives
  // "1port", false with no data gives "00".
  EXPECT_EQ(replies, (std::vector<std::string>{"1port", "00"}));
  // Both waiting requests have been answered by now, so one more success is a reply to nothing and
  // ends the connection.
  deliver(build_request_success(""));
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->description, "ssh-connection: Unexpected message: 81");
}

// A request is outstanding, so the message itself is expected and only the extra byte can be the
// cause of the error.
TEST_F(connection_test, request_failure_with_trailing_bytes_is_refused) {
  start();
  connection->send_global_request("one", {}, [](bool, boost::asio::const_buffer) {});
  deliver(build_request_failure() + "x");
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->description, "ssh-connection: Invalid message format");
}

// Opening channels

TEST_F(connection_test, open_confirmed) {
  test::log_capture_t capture(log_connection, 2);
  start();
  auto opened = std::make_shared<opened_t>();
  connection->open_channel({"direct", "xyz", channel_params_t(1000, 500)}, record_open(opened));
  // The first local id is 0. The window and packet size sent here are our receive limits; the
  // peer's own limits come with the confirmation.
  EXPECT_EQ(transport->sent, std::vector<std::string>{build_channel_open("direct", 0, 1000, 500, "xyz")});
  EXPECT_TRUE(capture.has("Connection: sending SSH_MSG_CHANNEL_OPEN (type=direct, sender_channel=0, local_window=1000, "
                          "local_max_packet_size=500, +3 channel-specific bytes)"));
  deliver(peer::confirmation(0, 42, 300, 200, "props"));
  ASSERT_EQ(opened->calls, 1);
  EXPECT_EQ(opened->reason, 0u);
  EXPECT_EQ(opened->description, "");
  EXPECT_EQ(opened->data, "props");
  ASSERT_NE(opened->channel, nullptr);
  EXPECT_EQ(opened->channel->local_window_size(), 1000u);
  // The write offers 1000 bytes, the peer's window allows 300 and its packet size 200, so one
  // message of 200 goes out. The payload is addressed to 42, the peer's id, not to our id 0. The
  // buffer is a named variable because asynchronous writes don't take ownership of the bytes.
  const std::string bytes(1000, 'b');
  opened->channel->async_write_some({boost::asio::buffer(bytes)}, [](auto, auto) {});
  EXPECT_EQ(transport->sent.back(), build_data(42, 0, std::string(200, 'b')));
  EXPECT_EQ(connection->channel_count(), 1u);
}

// The second open must get id 0 again. It also pins the default limits: a window of 196608, which
// is four packets of 49152.
TEST_F(connection_test, open_refused_frees_the_id) {
  start();
  auto refused = std::make_shared<opened_t>();
  connection->open_channel({"a", "", {}}, record_open(refused));
  deliver(peer::open_failure(0, 3, "unknown channel type"));
  EXPECT_EQ(refused->calls, 1);
  EXPECT_EQ(refused->reason, 3u);
  EXPECT_EQ(refused->description, "unknown channel type");
  EXPECT_EQ(refused->channel, nullptr);
  auto next = std::make_shared<opened_t>();
  connection->open_channel({"a", "", {}}, record_open(next));
  EXPECT_EQ(transport->sent.back(), build_channel_open("a", 0, 196608, 49152, ""));
}

// A maximum packet size of 0 would leave no way to send any data on the channel, so it is refused
// here just as in a peer's open.
TEST_F(connection_test, confirmation_with_max_packet_0_is_refused) {
  start();
  connection->open_channel({"a", "", {}}, record_open(std::make_shared<opened_t>()));
  deliver(peer::confirmation(0, 1, 100, 0));
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->description, "ssh-connection: Invalid channel maximum packet size");
}

// The completion must not run inside open_channel, so the caller can finish its own work first. It
// then arrives exactly once, and nothing is sent to the peer.
TEST_F(connection_test, open_on_an_ended_connection_completes_with_an_error) {
  start();
  connection->disconnect(11, "bye");
  const std::size_t sent = transport->sent.size();
  auto opened = std::make_shared<opened_t>();
  connection->open_channel({"a", "", {}}, record_open(opened));
  EXPECT_EQ(opened->calls, 0);  // posted
  run();
  EXPECT_EQ(opened->calls, 1);
  EXPECT_EQ(opened->reason, 2u);
  EXPECT_EQ(opened->description, "Connection has ended");
  EXPECT_EQ(opened->channel, nullptr);
  EXPECT_EQ(transport->sent.size(), sent);
}

TEST_F(connection_test, running_out_of_local_ids_refuses_with_resource_shortage) {
  start();
  // Leaves a single id to hand out. `first` has to stay alive, or its id could become free again.
  connection->set_local_id_limit(1);
  auto first = open_confirmed(10);
  ASSERT_NE(first, nullptr);
  auto second = std::make_shared<opened_t>();
  const std::size_t sent = transport->sent.size();
  // With no id left the open never reaches the wire. The caller hears reason 4 from the loop.
  connection->open_channel({"a", "", {}}, record_open(second));
  EXPECT_EQ(transport->sent.size(), sent);
  run();
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(second->reason, 4u);
  EXPECT_EQ(second->description, "resource shortage");

  // The delegate is still asked about the peer's open and accepts it, but without an id the
  // acceptance becomes a failure with reason 4 and a null channel. The connection itself carries
  // on.
  deliver(peer::open("session", 77, 100, 100));
  ASSERT_EQ(delegate.channel_requests.size(), 1u);
  auto accepted = delegate.channel_requests[0].reply(0, "", "", {});
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(transport->sent.back(), build_open_failure(77, 4, "resource shortage"));
  EXPECT_FALSE(disconnected());
}

TEST_F(connection_test, incoming_open_accepted_and_refused) {
  test::log_capture_t capture(log_connection, 2);
  start();
  deliver(peer::open("session", 7, 1000, 100, "hello"));
  deliver(peer::open("x11", 8, 1000, 100));
  ASSERT_EQ(delegate.channel_requests.size(), 2u);
  EXPECT_EQ(delegate.channel_requests[0].type, "session");
  EXPECT_EQ(delegate.channel_requests[0].data, "hello");
  EXPECT_TRUE(capture.has("Connection: received SSH_MSG_CHANNEL_OPEN (sender_channel=7, remote_window_size=1000, "
                          "remote_max_packet_size=100, +5 channel-specific bytes)"));
  // The second open is answered before the first. Unlike global replies these needn't wait for
  // each other, because each answer names the peer's channel id.
  auto refused = delegate.channel_requests[1].reply(1, "not here", "", {});
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(transport->sent.back(), build_open_failure(8, 1, "not here"));
  // The refused open used up no local id, so this channel gets 0. The reply passes our receive
  // limits, 500 and 50; the peer's 1000 and 100 came with its open.
  auto channel = delegate.channel_requests[0].reply(0, "", "answer", channel_params_t(500, 50));
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(transport->sent.back(), build_open_confirmation(7, 0, 500, 50, "answer"));
  // Called twice: nothing more.
  EXPECT_EQ(delegate.channel_requests[0].reply(0, "", "", {}), nullptr);
  EXPECT_EQ(transport->sent.size(), 2u);
  // The peer's window would take all 300 bytes, so its packet size of 100 is what cuts the write.
  const std::string bytes(300, 'p');
  channel->async_write_some({boost::asio::buffer(bytes)}, [](auto, auto) {});
  EXPECT_EQ(transport->sent.back(), build_data(7, 0, std::string(100, 'p')));
}

// A late acceptance must return null, since there is no connection left to carry a channel.
// Checked both after disconnect and after the connection object is gone.
TEST_F(connection_test, open_reply_after_the_end_returns_null_and_sends_nothing) {
  start();
  deliver(peer::open("session", 7, 1000, 100));
  auto reply = delegate.channel_requests[0].reply;
  connection->disconnect(11, "");
  const std::size_t sent = transport->sent.size();
  EXPECT_EQ(reply(0, "", "", {}), nullptr);
  connection.reset();
  EXPECT_EQ(reply(0, "", "", {}), nullptr);
  EXPECT_EQ(transport->sent.size(), sent);
}

// Ids come from one pool for both directions, and the lowest free one is expected next.
TEST_F(connection_test, incoming_and_outgoing_opens_share_the_ids) {
  start();
  auto out = open_confirmed(50);  // id 0
  deliver(peer::open("session", 7, 1000, 100));
  auto in = delegate.channel_requests[0].reply(0, "", "", {});  // id 1
  EXPECT_EQ(transport->sent.back(), build_open_confirmation(7, 1, 196608, 49152, ""));
  // Dropping our channel and receiving the peer's close finishes channel 0. Its id is then used
  // again, while `in` still holds 1.
  out.reset();
  deliver(peer::close(0));
  connection->open_channel({"a", "", {}}, record_open(std::make_shared<opened_t>()));
  EXPECT_EQ(transport->sent.back(), build_channel_open("a", 0, 196608, 49152, ""));
}

// Channel traffic through the connection

TEST_F(connection_test, channel_data_beyond_the_window_disconnects_and_reports) {
  start();
  auto channel = open_confirmed(9);
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  // The read is started before any data arrives, so the first message of 8 bytes fills it. The
  // three full packets after it stay unread and use up window.
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  for (int i = 0; i < 4; ++i) deliver(peer::data(0, std::string(i == 0 ? 8 : 49152, 'd')));
  EXPECT_FALSE(disconnected());
  // 8 + 3 * 49152 arrived, 8 were read: 49144 of the window are left.
  deliver(peer::data(0, std::string(49145, 'd')));
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->reason, 2u);
  EXPECT_EQ(disconnected()->description, "ssh-connection: Channel data exceeds the window");
  ASSERT_EQ(delegate.errors.size(), 1u);
  EXPECT_EQ(delegate.errors[0], make_error_code(protocol_error));
}

TEST_F(connection_test, window_adjust_overflow_disconnects) {
  start();
  // 0xFFFFFF00 + 0x100 is 2^32, one more than a 32-bit window can hold. An adjustment of 0xFF
  // would still fit.
  auto channel = open_confirmed(9, channel_params_t(0xFFFFFF00u, 100));
  deliver(peer::window_adjust(0, 0x100));
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->description, "ssh-connection: Channel window adjustment overflows the window");
}

// The request's handler must be called with false, and only once, even though the channel object
// is dropped before the loop runs.
TEST_F(connection_test, awaited_channel_requests_hear_no_when_the_connection_ends) {
  start();
  auto channel = open_confirmed(9);
  std::vector<bool> replies;
  channel->send_request("exec", "cat", [&](bool ok) { replies.push_back(ok); });
  deliver(std::string(1, '\x55'));  // a protocol error ends it
  channel.reset();
  run();
  EXPECT_EQ(replies, std::vector<bool>{false});
}

// The end of the connection

TEST_F(connection_test, disconnect_cancels_channels_and_tells_the_delegate_nothing) {
  start();
  auto channel = open_confirmed(9);
  auto pending = std::make_shared<opened_t>();
  connection->open_channel({"b", "", {}}, record_open(pending));
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  connection->disconnect(11, "done");
  // Only the first disconnect counts, so the description stays "done".
  connection->disconnect(11, "again");
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->description, "done");
  // The read has its result before the loop runs, so cancellation happens inside disconnect.
  EXPECT_EQ(read->error, make_error_code(canceled));
  EXPECT_TRUE(delegate.errors.empty());
  run();
  EXPECT_EQ(pending->calls, 0);  // the owner knows: it ended the connection itself
  EXPECT_TRUE(transport->destroyed);
  // Channels may outlive the end of the connection; dropping one afterwards must still work.
  channel.reset();
  connection.reset();
}

// Destroying a connection that is still up acts like a disconnect with reason 11 and no
// description. The transport is released by the loop, after the connection object is gone.
TEST_F(connection_test, destruction_disconnects_by_application) {
  start();
  connection.reset();
  ASSERT_TRUE(disconnected());
  EXPECT_EQ(disconnected()->reason, 11u);
  EXPECT_EQ(disconnected()->description, "");
  run();
  EXPECT_TRUE(transport->destroyed);
}

TEST_F(connection_test, peer_disconnect_reaches_channels_and_delegate) {
  start();
  auto channel = open_confirmed(9);
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  // Raises the error just as the transport layer would. Channels get the code itself, and the
  // delegate's message names the reason rather than the peer's text "bye".
  transport->delegate->on_error(exception_t(make_disconnect_error_code(11), 11, "bye"));
  EXPECT_EQ(read->error, make_disconnect_error_code(11));
  ASSERT_EQ(delegate.errors.size(), 1u);
  EXPECT_EQ(delegate.errors[0].message(), "Disconnected: disconnected by application");
  EXPECT_TRUE(connection->ended());
  connection->disconnect(11, "");  // what the owner does next: nothing more happens
  // The peer has already left, so no disconnect is sent back to it.
  EXPECT_FALSE(disconnected());
}

// The connection ends after the n-th packet of a session, for every n: every
// outstanding completion hears of it, once, and the delegate once.
TEST_F(connection_test, failure_after_every_packet_of_a_session_completes_everything) {
  // Our own open is made before anything arrives and gets local id 0; the peer's "session" gets 1.
  // The confirmation grants a window of 0, so writes on channel 0 have no room until the
  // adjustment of 10 bytes arrives.
  const std::vector<std::string> session = {
      peer::global_request("hello", true),
      peer::confirmation(0, 50, 0, 100),
      peer::open("session", 60, 1000, 100),
      peer::data(0, "abc"),
      peer::window_adjust(0, 10),
      peer::request(0, "exit-status", false, "xxxx"),
      peer::success(0),
      peer::eof(0),
      peer::close(1),
      peer::close(0),
  };
  // Runs from 0, where the failure comes straight after the start, up to and including the full
  // session, so 10 packets make 11 rounds.
  for (std::size_t n = 0; n <= session.size(); ++n) {
    SCOPED_TRACE(n);
    transport = std::make_shared<fake_transport_layer_t::state_t>();
    delegate = test::recording_delegate_t();
    connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_layer_t>(transport));
    std::vector<std::unique_ptr<channel_t>> channels;
    // Accepts each channel from inside the delegate's callback. It refers to this round's
    // `channels`, which is fine because the connection is gone before the round ends and the next
    // round replaces the delegate's contents.
    delegate.on_channel = [&](test::recording_delegate_t::channel_request_t& request) {
      channels.push_back(request.reply(0, "", "", channel_params_t(1000, 100)));
    };
    start();
    auto opened = std::make_shared<opened_t>();
    connection->open_channel({"a", "", {}}, [&, opened](unsigned reason, std::string, boost::asio::const_buffer,
                                                        std::unique_ptr<channel_t> channel) {
      opened->reason = reason;
      ++opened->calls;
      // An open that fails comes without a channel, and there is nothing to send a request on.
      if (!channel) return;
      channel->send_request("exec", "cat", [opened](bool) { ++opened->calls; });
      channels.push_back(std::move(channel));
    });
    // All reads and writes share these four bytes. Their content doesn't matter here, only that
    // each operation completes.
    std::string sink(4, '\0');
    std::vector<std::shared_ptr<outcome_t>> outcomes;
    for (std::size_t i = 0; i < n; ++i) {
      deliver(session[i]);
      // Keep a read and a write outstanding on every channel.
      for (auto& channel : channels) {
        if (!channel) continue;
        auto read = std::make_shared<outcome_t>();
        channel->async_read_some(sink.data(), sink.size(), record_into(read));
        outcomes.push_back(read);
        auto write = std::make_shared<outcome_t>();
        channel->async_write_some({boost::asio::buffer(sink)}, record_into(write));
        outcomes.push_back(write);
      }
      // Runs posted work between packets, so the failure meets the state a real session would have
      // reached by then.
      run();
    }
    transport->delegate->on_error(exception_t(boost::asio::error::connection_reset, 10, ""));
    run();
    EXPECT_EQ(delegate.errors.size(), 1u);
    for (const auto& outcome : outcomes) {
      // The handler sets done and raises calls together, so done with at most one call means
      // exactly one completion.
      EXPECT_TRUE(outcome->done);
      EXPECT_LE(outcome->calls, 1);
    }
    channels.clear();
    connection.reset();
    run();
  }
}

// Keep-alive

TEST_F(connection_test, keepalive_against_a_silent_peer_declares_the_connection_lost) {
  test::log_capture_t capture(log_connection, 2);
  connection->set_keepalive_parameters(100ms, 3);
  // The keep-alive clock starts with the connection, so the lower bound on
  // the elapsed time does too.
  const auto started = std::chrono::steady_clock::now();
  start();
  auto channel = open_confirmed(9);
  std::string sink(8, '\0');
  auto read = std::make_shared<outcome_t>();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  // The channel open is already in the list, so probes are counted from here.
  const std::size_t before = transport->sent.size();
  // However long a loaded machine takes for the four intervals.
  const auto deadline = started + 30s;
  while (delegate.errors.empty() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    // Returns after one handler at most, so the loop condition sees the error soon after it is
    // reported.
    io.run_one_for(10ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // And whatever the end set going.
  do io.restart();
  while (io.poll() != 0);
  ASSERT_EQ(delegate.errors.size(), 1u);
  EXPECT_EQ(delegate.errors[0], make_disconnect_error_code(10));
  EXPECT_EQ(delegate.errors[0].message(), "Disconnected: connection lost");
  EXPECT_EQ(read->error.message(), "Disconnected: connection lost");
  EXPECT_GE(elapsed, 400ms);
  // Three probes, then nothing of the connection's own.
  ASSERT_EQ(transport->sent.size(), before + 3);
  for (std::size_t i = before; i < transport->sent.size(); ++i) {
    EXPECT_EQ(transport->sent[i], build_global_request("keep-alive@vexad.invalid", true, ""));
  }
  // The peer is taken to be unreachable, so the transport is released without a disconnect
  // message.
  EXPECT_FALSE(disconnected());
  EXPECT_TRUE(transport->destroyed);
}

TEST_F(connection_test, keepalive_stays_up_while_the_peer_answers) {
  // Generous against a loaded machine: three intervals without a turn of the
  // loop would count as a silent peer.
  connection->set_keepalive_parameters(200ms, 3);
  start();
  std::size_t answered = 0;
  // Five probes: past the three a silent peer gets, however long they take.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answered < 5 && delegate.errors.empty() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
    // No channel is open, so everything in the sent list is a probe. The counter doubles as the
    // index of the next unanswered one, which gives each probe exactly one failure reply. A
    // failure is enough to show the peer is alive.
    for (; answered < transport->sent.size(); ++answered) deliver(build_request_failure());
  }
  EXPECT_TRUE(delegate.errors.empty());
  EXPECT_FALSE(connection->ended());
  EXPECT_GE(answered, 5u);
}

TEST_F(connection_test, keepalive_count_restarts_with_any_packet) {
  // A silent peer would be given up after about three intervals, 90 ms. Staying up for 500 ms
  // shows that other packets reset the count.
  connection->set_keepalive_parameters(30ms, 2);
  start();
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  // Only the peer's own global requests arrive, no answers to the probes.
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
    deliver(peer::global_request("chatter", false));
  }
  EXPECT_TRUE(delegate.errors.empty());
  EXPECT_FALSE(connection->ended());
}

TEST_F(connection_test, keepalive_interval_0_sends_nothing) {
  connection->set_keepalive_parameters(20ms, 1);
  // The later call replaces the earlier one. Had the 20 ms interval survived, probes would go out
  // well within the 150 ms below.
  connection->set_keepalive_parameters(0ms, 1);
  start();
  io.restart();
  io.run_for(150ms);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_TRUE(delegate.errors.empty());
  // The message filter stays installed with keep-alive off, and it must let packets through.
  ASSERT_TRUE(transport->filter);
  EXPECT_EQ((*transport->filter)(boost::asio::buffer("x", 1)), transport::transport_layer_t::process);
}

TEST_F(connection_test, output_drained_reaches_the_delegate) {
  start();
  transport->delegate->on_output_drained();
  EXPECT_EQ(delegate.drained, 1);
}

}  // namespace
}  // namespace zt::ssh::connection
