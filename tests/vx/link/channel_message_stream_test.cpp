#include "vx/link/channel_message_stream.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "support/socket_pair.hpp"            // tests/support: frame
#include "vx/link/link_recorders.hpp"         // tests/vx/link
#include "vx/link/stored_links.hpp"           // tests/vx/link

namespace vx::link::test {
namespace {

using namespace std::chrono_literals;

const std::string type = "stream-test@vexad.invalid";

struct received_t {
  int calls = 0;
  std::string error;
  std::string message;
  const void* address = nullptr;
};

io::message_stream_t::receive_handler_t into(received_t& out) {
  return [&out](std::exception_ptr error, boost::asio::const_buffer message) {
    ++out.calls;
    out.error = error ? describe(error) : "";
    out.message.assign(static_cast<const char*>(message.data()), message.size());
    out.address = message.data();
  };
}

struct sent_t {
  int calls = 0;
  std::string error;
};

io::message_stream_t::send_handler_t into(sent_t& out) {
  return [&out](std::exception_ptr error) {
    ++out.calls;
    out.error = error ? describe(error) : "";
  };
}

std::list<boost::asio::const_buffer> buffers_of(const std::vector<std::string>& messages) {
  std::list<boost::asio::const_buffer> list;
  for (const auto& m : messages) list.emplace_back(m.data(), m.size());
  return list;
}

// Bytes of memory the process holds now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Two stored links over loopback TCP; streams opened from `a` are accepted on `b`.
class channel_message_stream_test : public ::testing::Test {
protected:
  void run_until(const std::function<bool()>& done) { vx::test::run_both_until(io, io, done); }
  void run_for(std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
  }

  // A stream on a's side, and the one b accepted for it.
  std::unique_ptr<channel_message_stream_t> open() {
    std::unique_ptr<channel_message_stream_t> result;
    bool done = false;
    request_stream(io, pair.store_a, pair.a, type, [&](std::exception_ptr error, auto stream) {
      EXPECT_FALSE(error) << describe(error);
      result = std::move(stream);
      done = true;
    });
    run_until([&] { return done; });
    return result;
  }
  channel_message_stream_t& far(std::size_t i) { return *acceptor.accepted.at(i); }

  received_t receive_one(io::message_stream_t& stream) {
    received_t got;
    stream.receive(into(got));
    EXPECT_EQ(got.calls, 0) << "never inside receive";
    run_until([&] { return got.calls > 0; });
    return got;
  }

  log_lines_t log;
  boost::asio::io_context io;
  stored_pair_t pair{io, io};
  stream_acceptor_t acceptor{io, pair.store_b, pair.b, type};
};

TEST_F(channel_message_stream_test, messages_waiting_for_a_receive_come_out_in_order) {
  auto near = open();
  sent_t sent;
  const std::vector<std::string> messages = {"one", "two"};
  near->send(buffers_of(messages), into(sent));
  EXPECT_EQ(sent.calls, 0);
  run_until([&] { return far(0).message_kept(); });
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(sent.error, "");
  EXPECT_EQ(receive_one(far(0)).message, "one");
  EXPECT_EQ(receive_one(far(0)).message, "two");
  EXPECT_FALSE(far(0).message_kept());
}

TEST_F(channel_message_stream_test, a_waiting_receive_takes_the_message_straight_from_the_link) {
  auto near = open();
  received_t got;
  far(0).receive(into(got));
  const std::string bytes = "direct";
  EXPECT_TRUE(far(0).on_message(bytes.data(), bytes.size()));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.message, "direct");
  EXPECT_EQ(got.address, bytes.data()) << "no copy";
}

// The peer closes a channel whose user holds back reading: what it sent
// before comes first, then the end, which the stream learns as it reads on.
TEST_F(channel_message_stream_test, the_end_comes_after_the_messages_sent_before_it_and_stays) {
  auto near = open();
  sent_t sent;
  const std::vector<std::string> messages = {"one", "two"};
  near->send(buffers_of(messages), into(sent));
  run_until([&] { return sent.calls > 0 && far(0).message_kept(); });
  near.reset();
  run_until([&] { return pair.link_a().channel_count() == 0; });
  EXPECT_FALSE(far(0).ended());
  EXPECT_EQ(receive_one(far(0)).message, "one");
  EXPECT_EQ(receive_one(far(0)).message, "two");
  const std::string closed = "SSH:21 Channel has been closed";
  EXPECT_EQ(receive_one(far(0)).error, closed);
  EXPECT_EQ(receive_one(far(0)).error, closed);

  sent_t late;
  const std::vector<std::string> more = {"late"};
  far(0).send(buffers_of(more), into(late));
  EXPECT_EQ(late.calls, 0);
  run_until([&] { return late.calls > 0; });
  EXPECT_EQ(late.error, closed);
}

// The store closes a link whose user has stopped reading one channel (the
// link keeps the message that user did not take and reads that channel no
// further): that channel ends with the link too, its user lets the link go,
// and the link leaves the store and its counts at once; what it kept and had
// not read goes with it.
TEST_F(channel_message_stream_test, a_link_the_store_closes_ends_a_channel_whose_user_stopped_reading) {
  auto near = open();
  auto reading = open();
  const std::string message(4 << 10, 'm');
  sent_t sent;
  for (int i = 0; i < 40; ++i) near->send(buffers_of({message}), into(sent));
  run_until([&] { return far(0).message_kept(); });
  run_for(100ms);
  received_t ended;
  far(1).receive(into(ended));
  ASSERT_EQ(pair.store_b.accepted_count(), 1u);

  pair.store_b.close(pair.b);
  EXPECT_EQ(pair.store_b.size(), 0u) << "no user holds the link any more";
  EXPECT_EQ(pair.store_b.accepted_count(), 0u);
  EXPECT_EQ(pair.store_b.peer_bytes().all(), 0u);
  EXPECT_EQ(receive_one(far(0)).error, "SSH:19 Canceled");
  run_until([&] { return ended.calls > 0; });
  EXPECT_EQ(ended.error, "SSH:19 Canceled");
}

TEST_F(channel_message_stream_test, an_empty_message_kept_for_the_user_has_no_address) {
  auto near = open();
  sent_t sent;
  near->send(buffers_of({""}), into(sent));
  run_until([&] { return far(0).message_kept(); });
  const received_t got = receive_one(far(0));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.message, "");
  EXPECT_EQ(got.address, nullptr);
}

// At shutdown the last holder of a stream can be a handler the event loop frees after the link store went.
TEST(channel_message_stream_shutdown_test, a_stream_dropped_after_its_store_leaves_the_freed_link_alone) {
  log_lines_t log;
  boost::asio::io_context io;
  auto pair = std::make_unique<stored_pair_t>(io, io);
  auto acceptor = std::make_unique<stream_acceptor_t>(io, pair->store_b, pair->b, type);
  std::unique_ptr<channel_message_stream_t> stream;
  request_stream(io, pair->store_a, pair->a, type, [&](std::exception_ptr error, auto opened) {
    EXPECT_FALSE(error) << describe(error);
    stream = std::move(opened);
  });
  vx::test::run_both_until(io, io, [&] { return stream != nullptr; });
  ASSERT_NE(stream, nullptr);
  acceptor.reset();
  pair.reset();
  stream.reset();  // under the sanitizers a touch of the freed store or link is reported here
}

TEST_F(channel_message_stream_test, destroying_a_stream_closes_exactly_its_channel) {
  auto first = open();
  auto second = open();
  EXPECT_EQ(pair.link_a().channel_count(), 2u);
  first.reset();
  EXPECT_EQ(pair.link_a().channel_count(), 1u) << "nothing queued: closed at once";
  EXPECT_TRUE(log.has("0 Link 0000000B A: closing channel"));
  EXPECT_EQ(receive_one(far(0)).error, "SSH:21 Channel has been closed");
  sent_t sent;
  second->send(buffers_of({"still"}), into(sent));
  EXPECT_EQ(receive_one(far(1)).message, "still");
}

TEST_F(channel_message_stream_test, messages_sent_before_the_stream_goes_still_arrive) {
  auto near = open();
  std::vector<std::string> messages;
  for (char c : {'p', 'q', 'r'}) messages.emplace_back(1 << 20, c);
  sent_t sent;
  near->send(buffers_of(messages), into(sent));
  near.reset();
  EXPECT_EQ(pair.link_a().channel_count(), 1u) << "draining";
  for (const auto& m : messages) EXPECT_TRUE(receive_one(far(0)).message == m);
  EXPECT_EQ(receive_one(far(0)).error, "SSH:21 Channel has been closed");
  EXPECT_EQ(pair.link_a().channel_count(), 0u);
  EXPECT_EQ(sent.calls, 0) << "callbacks of a destroyed stream are dropped";
}

// A user that takes no message holds the link's reading of its channel, not
// the node's memory: the link keeps the one message the user did not take,
// the SSH window holds the sender back, and the pool of peers' messages
// counts what the channel holds; the other channels go on, and the user gets
// every message once it reads.
TEST_F(channel_message_stream_test, a_user_that_takes_no_message_holds_its_sender_back) {
  auto piling = open();
  auto other = open();
  const std::string message(1000, 'm');
  sent_t sent;
  for (int i = 0; i < 400; ++i) piling->send(buffers_of({message}), into(sent));
  run_until([&] { return far(0).message_kept(); });
  run_for(200ms);
  // The message kept, what was read ahead with it, and the SSH window.
  const share::party_t party = pair.link_b().party;
  EXPECT_LE(pair.store_b.peer_bytes().held_by(party), link_t::stream_t::initial_read_buffer_size + busy_window);
  EXPECT_EQ(pair.link_b().channel_count(), 2u);
  other->send(buffers_of({"still"}), into(sent));
  EXPECT_EQ(receive_one(far(1)).message, "still");
  for (int i = 0; i < 400; ++i) ASSERT_EQ(receive_one(far(0)).message, message) << i;
}

// A channel that once carried the largest message holds no read buffer
// once idle: the link's count of what its channels hold says so.
TEST_F(channel_message_stream_test, the_read_buffer_goes_back_after_the_largest_message) {
  auto near = open();
  const std::string large(io::max_message_size, 'L');
  received_t got;
  far(0).receive(into(got));
  sent_t sent;
  near->send(buffers_of({large}), into(sent));
  run_until([&] { return got.calls > 0; });
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.message.size(), large.size());
  // The busy window may stay counted; the buffer goes.
  run_until([&] { return pair.store_b.peer_bytes().all() <= busy_window - idle_window; });
  // And it grows again for the next one.
  received_t again;
  far(0).receive(into(again));
  near->send(buffers_of({std::string(200000, 'n')}), into(sent));
  run_until([&] { return again.calls > 0; });
  EXPECT_EQ(again.message, std::string(200000, 'n'));
}

// A message past what the channel's user takes ends that channel when its
// length arrives: none of its bytes are held, and the link's other channels go on.
TEST_F(channel_message_stream_test, a_message_past_the_limit_ends_the_channel_before_its_bytes_are_held) {
  auto near = open();
  auto other = open();
  far(0).set_message_limit(1000);
  sent_t sent;
  near->send(buffers_of({std::string(1000, 'a'), std::string(16 << 20, 'b')}), into(sent));
  std::size_t most_held = 0;
  const auto receive_watching = [&] {
    received_t got;
    far(0).receive(into(got));
    run_until([&] {
      most_held = std::max(most_held, pair.store_b.peer_bytes().all());
      return got.calls > 0;
    });
    return got;
  };
  EXPECT_EQ(receive_watching().message, std::string(1000, 'a')) << "the limit itself is taken";
  const received_t got = receive_watching();
  EXPECT_EQ(got.error, "Received message of 16777216 bytes is larger than the 1000 this stream takes");
  EXPECT_LE(most_held, link_t::stream_t::initial_read_buffer_size + busy_window - idle_window)
      << "at most the first message's buffer and the channel's busy window";
  EXPECT_EQ(pair.link_b().channel_count(), 1u);
  other->send(buffers_of({"still"}), into(sent));
  EXPECT_EQ(receive_one(far(1)).message, "still");
}

// The sender is held back by the link's limit on each channel's send
// queue, or by the channel's own, smaller one (set_send_room) under a link
// limit it would never meet.
TEST_F(channel_message_stream_test, a_consumer_that_stops_reading_holds_the_sender_back) {
  constexpr std::size_t size = 4 << 10;
  constexpr std::size_t send_room = 16 << 10;
  const std::string message(size, 'b');
  // Each case's channel and counts, kept until the end: its callbacks may
  // still run while the next case runs.
  std::array<std::unique_ptr<channel_message_stream_t>, 2> near;
  std::array<int, 2> completed{};
  std::array<int, 2> consumed{};
  std::array<std::function<void()>, 2> send_next;
  std::array<std::function<void()>, 2> consume;
  for (const std::size_t channel : {0u, 1u}) {
    const bool own_room = channel == 1;
    SCOPED_TRACE(own_room ? "the channel's own send room" : "the link's limit");
    pair.link_a().set_send_queue_limit(own_room ? link_t::default_send_queue_limit : send_room);
    near[channel] = open();
    if (own_room) near[channel]->set_send_room(send_room);
    send_next[channel] = [&, channel] {
      near[channel]->send(buffers_of({message}), [&, channel](std::exception_ptr error) {
        ASSERT_FALSE(error) << describe(error);
        ++completed[channel];
        send_next[channel]();
      });
    };
    send_next[channel]();
    // The receiver keeps one message; the sender fills the SSH window and its
    // own queue after that, and gets no further however long it is given.
    run_until([&] { return far(channel).message_kept(); });
    run_for(500ms);
    // What the receiver holds, what the SSH window lets through, what the sender may queue.
    const std::size_t bound = 2 * size + busy_window + send_room + 2 * size;
    EXPECT_GT(completed[channel], 0);
    EXPECT_LE(static_cast<std::size_t>(completed[channel]) * size, bound) << completed[channel];
    run_for(200ms);
    EXPECT_LE(static_cast<std::size_t>(completed[channel]) * size, bound)
        << completed[channel] << ": the sender stays held";
    const int stalled_at = completed[channel];

    // Once the consumer reads again, everything flows.
    consume[channel] = [&, channel] {
      far(channel).receive([&, channel](std::exception_ptr error, boost::asio::const_buffer m) {
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(m.size(), size);
        ++consumed[channel];
        consume[channel]();
      });
    };
    consume[channel]();
    run_until([&] { return consumed[channel] >= 4 * stalled_at && completed[channel] >= 4 * stalled_at; });
    // It sends no more, so that the next case's link is the next case's alone.
    send_next[channel] = [] {};
  }
}

TEST_F(channel_message_stream_test, ten_seconds_of_a_stopped_consumer_keep_memory_bounded_and_others_flowing) {
  constexpr std::size_t mib = 1 << 20;
  constexpr std::size_t send_limit = 4 * mib;
  pair.link_a().set_send_queue_limit(send_limit);
  auto bulk = open();
  auto chat = open();
  const std::string message(mib, 'M');

  std::size_t bulk_sent = 0;
  std::function<void()> send_bulk = [&] {
    bulk->send(buffers_of({message}), [&](std::exception_ptr error) {
      ASSERT_FALSE(error) << describe(error);
      ++bulk_sent;
      send_bulk();
    });
  };
  // Round trips on the second channel: near sends, far answers.
  int round_trips = 0;
  std::function<void()> ping = [&] {
    chat->send(buffers_of({"ping"}), [](std::exception_ptr) {});
    chat->receive([&](std::exception_ptr error, boost::asio::const_buffer) {
      ASSERT_FALSE(error) << describe(error);
      ++round_trips;
      ping();
    });
  };
  std::function<void()> pong = [&] {
    far(1).receive([&](std::exception_ptr error, boost::asio::const_buffer) {
      ASSERT_FALSE(error) << describe(error);
      far(1).send(buffers_of({"pong"}), [](std::exception_ptr) {});
      pong();
    });
  };
  run_for(100ms);
  const std::size_t rss_before = resident_bytes();
  send_bulk();
  ping();
  pong();

  std::size_t max_queued = 0;
  std::size_t max_rss = rss_before;
  // Ten seconds at least, and as long as a busy machine takes for the other
  // channel's round trips.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + 10s ||
         (round_trips < 100 && std::chrono::steady_clock::now() < start + 60s)) {
    run_for(100ms);
    max_queued = std::max(max_queued, pair.store_b.peer_bytes().all());
    max_rss = std::max(max_rss, resident_bytes());
  }
  const std::size_t sent_while_stopped = bulk_sent;

  // The message kept, the next one's buffer and both channels' windows.
  EXPECT_LE(max_queued, 2 * mib + 2 * busy_window);
  // Held by: the receiver's kept message and read buffer, its SSH window,
  // the sender's queue and its send in flight.
  EXPECT_LE(sent_while_stopped * mib, 2 * mib + busy_window + send_limit + 2 * mib);
  EXPECT_GE(round_trips, 100) << "the other channel kept flowing";
  if (!sanitized) {
    EXPECT_LE(max_rss - rss_before, 64 * mib) << "before " << rss_before << ", at most " << max_rss;
  }
  RecordProperty("bulk_messages_sent_while_stopped", static_cast<int>(sent_while_stopped));
  RecordProperty("max_queued_bytes", static_cast<int>(max_queued));
  RecordProperty("max_rss_growth_kib", static_cast<int>((max_rss - rss_before) >> 10));
  RecordProperty("round_trips", round_trips);

  // The consumer comes back: the held messages and new ones arrive intact.
  std::size_t consumed = 0;
  std::function<void()> consume = [&] {
    far(0).receive([&](std::exception_ptr error, boost::asio::const_buffer m) {
      ASSERT_FALSE(error) << describe(error);
      EXPECT_EQ(m.size(), mib);
      ++consumed;
      consume();
    });
  };
  consume();
  run_until([&] { return consumed >= sent_while_stopped + 8; });
}

// A stored link over a scripted transport, for what must happen inside one turn.
class channel_message_stream_wire_test : public ::testing::Test {
protected:
  using fake_transport_t = zt::ssh::test::fake_transport_layer_t;

  void SetUp() override {
    auto connection = std::make_unique<zt::ssh::connection::connection_t>(io, std::make_unique<fake_transport_t>(state));
    auto link = std::make_unique<link_t>(io, std::move(connection));
    link->name = "F";
    position = store.add(node_id_t(7), std::move(link));
    acceptor = std::make_unique<stream_acceptor_t>(io, store, position, type);
    fake_transport_t::deliver(state, zt::ssh::connection::build_channel_open(type, 10, 0x30000, 0x8000, ""));
    ASSERT_EQ(acceptor->accepted.size(), 1u);
  }
  void poll() {
    io.restart();
    io.poll();
  }
  std::size_t sent(unsigned char number) const {
    return static_cast<std::size_t>(std::count_if(state->sent.begin(), state->sent.end(), [number](const auto& p) {
      return !p.empty() && static_cast<unsigned char>(p[0]) == number;
    }));
  }

  boost::asio::io_context io;
  std::shared_ptr<fake_transport_t::state_t> state = std::make_shared<fake_transport_t::state_t>();
  link_store_t store{io};
  link_store_t::position_t position;
  std::unique_ptr<stream_acceptor_t> acceptor;
};

TEST_F(channel_message_stream_wire_test, a_send_whose_completion_waits_gets_the_end_instead_once) {
  auto& stream = *acceptor->accepted[0];
  sent_t sent;
  stream.send(buffers_of({"x"}), into(sent));
  EXPECT_EQ(this->sent(94), 1u);
  EXPECT_EQ(sent.calls, 0);
  // The peer closes the channel before the completion's turn.
  fake_transport_t::deliver(state, zt::ssh::connection::build_channel_message(97, 0));
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(sent.error, "SSH:21 Channel has been closed");
  poll();
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(store.begin()->second->link->channel_count(), 0u);
}

TEST_F(channel_message_stream_wire_test, a_stream_ended_with_the_link_sends_nothing_more) {
  auto& stream = *acceptor->accepted[0];
  received_t got;
  stream.receive(into(got));
  const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
  state->delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.error, "Disconnect:10 Disconnected: connection lost");
  const std::size_t before = state->sent.size();
  sent_t sent;
  stream.send(buffers_of({"x"}), into(sent));
  poll();
  EXPECT_EQ(sent.error, "Disconnect:10 Disconnected: connection lost");
  EXPECT_EQ(state->sent.size(), before);
  // The stream let go of the link when its channel ended, so the store has
  // erased the failed link.
  EXPECT_EQ(store.size(), 0u);
}

// While the link fails, a user told of its channel's end may drop the stream
// of a channel not told yet: that channel leaves the link quietly, and the
// channels after it are still told.
TEST_F(channel_message_stream_wire_test, a_stream_dropped_while_the_link_fails_leaves_it_quietly) {
  for (std::uint32_t peer : {11u, 12u}) {
    fake_transport_t::deliver(state, zt::ssh::connection::build_channel_open(type, peer, 0x30000, 0x8000, ""));
  }
  ASSERT_EQ(acceptor->accepted.size(), 3u);
  link_t& link = *position->second->link;

  // Each channel hands over a message; their next reads wait for the loop.
  std::vector<received_t> first(3);
  for (std::size_t i = 0; i < 3; ++i) {
    acceptor->accepted[i]->receive(into(first[i]));
    fake_transport_t::deliver(state, zt::ssh::connection::build_data(static_cast<std::uint32_t>(i), 0,
                                                                     vx::test::frame("m" + std::to_string(i))));
  }
  io.restart();
  while (std::any_of(first.begin(), first.end(), [](const received_t& r) { return r.calls == 0; })) {
    ASSERT_EQ(io.run_one(), 1u);
  }

  std::vector<received_t> ends(3);
  acceptor->accepted[0]->receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
    into(ends[0])(error, message);
    acceptor->accepted[1].reset();
  });
  for (std::size_t i : {1u, 2u}) acceptor->accepted[i]->receive(into(ends[i]));
  const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
  state->delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));

  const std::string link_lost = "Disconnect:10 SSH connection: Disconnected: connection lost";
  EXPECT_EQ(ends[0].error, link_lost);
  EXPECT_EQ(ends[1].calls, 0);
  EXPECT_EQ(ends[2].error, link_lost);
  EXPECT_EQ(link.channel_count(), 0u);
  EXPECT_EQ(link.buffered_bytes(), 0u);
  poll();
  EXPECT_EQ(ends[0].calls + ends[2].calls, 2);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace vx::link::test
