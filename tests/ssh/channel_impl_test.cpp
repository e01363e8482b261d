/*
 * Checks one channel's flow control, reads, writes, endings, extended streams and requests without
 * a network: the fixture builds a channel on an io_context and a fake sender that records what the
 * channel sends. Peer events are played by calling the channel directly. Operations that can be
 * served when they start post their completion, so a test calls run() before looking at the
 * result, whereas operations left pending complete inside the peer event that serves them. Bytes
 * read drive the window adjustments, and the tests compare the recorded packets with the expected
 * ones.
 */
#include "ssh/channel_impl.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/connection_test_util.hpp"  // tests/ssh
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/log_capture.hpp"  // tests/ssh

namespace zt::ssh::connection {
namespace {

using test::outcome_t;
using test::record_into;

// Shared, so that the test can still look at the result after the channel has called or dropped
// the handler.
std::shared_ptr<outcome_t> outcome() { return std::make_shared<outcome_t>(); }

class channel_test : public ::testing::Test {
protected:
  // The channel is number 0 here and 5 at the peer, which log lines show as "(0, 5)". A left-out
  // local argument gives a window of 196608 bytes and a maximum packet of 49152.
  std::unique_ptr<channel_impl_t> make(channel_params_t local = {}, channel_params_t remote = {}) {
    return std::make_unique<channel_impl_t>(io, &sender, local, remote, 0, 5);
  }
  // Plays the peer sending data: type 0 is the normal stream, other values name an extended one.
  // The bytes live only for this call, so the channel has to copy whatever is not read at once.
  void deliver(channel_impl_t& channel, std::size_t size, std::uint32_t type = 0, char fill = 'x') {
    const std::string bytes(size, fill);
    channel.received_data(bytes.data(), bytes.size(), type);
  }
  // An io_context that has run out of work stays stopped, and a later run() would return without
  // calling newly posted handlers, hence the restart. run() also returns while a channel operation
  // is pending, as that is not work for the context.
  void run() {
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  test::fake_sender_t sender;
};

// Window accounting

TEST_F(channel_test, first_window_adjust_at_half_the_initial_window) {
  auto channel = make();
  for (int i = 0; i < 4; ++i) deliver(*channel, 49152);
  EXPECT_EQ(channel->local_window(), 0u);
  std::string sink(98304, '\0');
  auto first = outcome();
  // Stops one byte short of half the window, 98304, so nothing is given back until the one-byte
  // read below. Both reads take buffered bytes during the call, which is why the second may start
  // before run().
  channel->async_read_some(sink.data(), 98303, record_into(first));
  EXPECT_TRUE(sender.sent.empty());
  auto second = outcome();
  channel->async_read_some(sink.data(), 1, record_into(second));
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"adjust"});
  EXPECT_EQ(sender.sent[0].value, 98304u);
  // 196608 less the bytes received but not read yet.
  EXPECT_EQ(channel->local_window(), 98304u);
  run();
  EXPECT_EQ(first->count, 98303u);
  EXPECT_EQ(second->count, 1u);
}

TEST_F(channel_test, adjustments_follow_reads_not_arrivals) {
  struct case_t {
    std::uint32_t window;
    std::size_t arrive;
    std::size_t read;
    std::vector<std::uint32_t> adjusts;
  };
  // Half the window is the step: with 1000, 499 one-byte reads give nothing back, the 500th gives
  // 500 and the 1000th another 500. With 1001 the step is still 500, so the last byte read stays
  // ungranted.
  const case_t cases[] = {
      {1000, 1000, 499, {}},
      {1000, 1000, 500, {500}},
      {1000, 1000, 1000, {500, 500}},
      {1001, 1001, 1001, {500, 500}},  // half of an odd window rounds down
      {10, 10, 10, {5, 5}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.window);
    sender.sent.clear();
    auto channel = make(channel_params_t(c.window, c.window));
    deliver(*channel, c.arrive);
    std::string sink(1, '\0');
    // The buffer is filled beforehand, so each read is served at once and the adjustments go out
    // during these calls, before run() has called a single handler.
    for (std::size_t i = 0; i < c.read; ++i) channel->async_read_some(sink.data(), 1, [](auto, auto) {});
    std::vector<std::uint32_t> adjusts;
    for (const auto& s : sender.sent) {
      if (s.kind == "adjust") adjusts.push_back(s.value);
    }
    EXPECT_EQ(adjusts, c.adjusts);
    run();
    channel.reset();
  }
}

// Of the 80 bytes, 30 go into the waiting reader's memory and 50 are buffered. The 30 count as
// read but stay below the step of 50; the next read takes the other 50, and one adjustment then
// covers all 80.
TEST_F(channel_test, a_pending_read_takes_the_bytes_straight_and_counts_them) {
  auto channel = make(channel_params_t(100, 100));
  std::string sink(30, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  deliver(*channel, 80, 0, 'a');
  // Called at once, inside the delivery, with what fitted.
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->count, 30u);
  EXPECT_EQ(sink, std::string(30, 'a'));
  EXPECT_EQ(sender.kinds(), std::vector<std::string>{});  // 30 < 50
  auto rest = outcome();
  std::string more(100, '\0');
  channel->async_read_some(more.data(), more.size(), record_into(rest));
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"adjust"});
  EXPECT_EQ(sender.sent[0].value, 80u);
  EXPECT_FALSE(rest->done);  // posted
  run();
  EXPECT_EQ(rest->count, 50u);
}

// Arrivals and reads of every size: the bytes come out in order, and the
// window given back equals what was read.
TEST_F(channel_test, bytes_come_out_in_order_whatever_the_sizes) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    sender.sent.clear();
    auto channel = make(channel_params_t(4096, 1024));
    test::pattern_t sizes(seed);
    std::string sent_bytes, received;
    std::uint32_t granted = 0;
    std::string sink(2048, '\0');
    for (int step = 0; step < 400; ++step) {
      unsigned char r[3];
      sizes.fill(reinterpret_cast<char*>(r), 3);
      // Keeps the simulated peer within the window and the maximum packet of 1024, as going over
      // either would throw. With no room left the arrival is empty, which is accepted.
      const std::size_t room = std::min<std::size_t>(channel->local_window(), 1024);
      const std::size_t arrive = room == 0 ? 0 : r[0] % (room + 1);
      std::string bytes(arrive, '\0');
      // Each byte is its position in the whole stream modulo 256, so bytes out of place show in
      // the final comparison.
      for (std::size_t i = 0; i < arrive; ++i) bytes[i] = static_cast<char>(sent_bytes.size() + i);
      channel->received_data(bytes.data(), bytes.size(), 0);
      sent_bytes += bytes;
      if (r[1] % 2 == 0) {
        const std::size_t want = 1 + r[2] % sink.size();
        // When the buffer is empty the read stays pending past run(), and a later arrival
        // completes it. A read started meanwhile fails with already_started, which the error check
        // keeps out of received.
        channel->async_read_some(sink.data(), want, [&](auto error, std::size_t count) {
          if (!error) received.append(sink.data(), count);
        });
        run();
      }
    }
    // Drain what is left.
    while (received.size() < sent_bytes.size()) {
      // A read is left pending only when everything that arrived has been read, and then this loop
      // is not entered, so each read here finds buffered bytes.
      channel->async_read_some(sink.data(), sink.size(), [&](auto, std::size_t count) {
        received.append(sink.data(), count);
      });
      run();
    }
    EXPECT_EQ(received, sent_bytes);
    for (const auto& s : sender.sent) granted += s.value;
    // Everything read is granted again, but at most half a window is held back.
    EXPECT_LE(granted, received.size());
    EXPECT_LT(received.size() - granted, 2048u);
    EXPECT_EQ(channel->local_window(), 4096u - (received.size() - granted));
  }
}

// Protocol violations of the peer

TEST_F(channel_test, data_beyond_the_maximum_packet_is_a_protocol_error) {
  test::log_capture_t capture(log_channel, 1);
  auto channel = make();
  try {
    // 60000 is over the packet limit of 49152 but well inside the window of 196608, so only the
    // packet check can object.
    deliver(*channel, 60000);
    FAIL() << "accepted";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.disconnect_reason(), 2u);
    EXPECT_EQ(e.description(), "ssh-connection: Channel data exceeds the maximum packet size");
  }
  EXPECT_TRUE(capture.has(
      "Channel (0, 5): error: received 60000 bytes of data, more than the maximum packet size 49152"));
}

TEST_F(channel_test, data_beyond_the_window_is_a_protocol_error) {
  struct case_t {
    std::uint32_t window;
    std::uint32_t max_packet;
    std::vector<std::size_t> arrivals;
    bool fails;
  };
  // The running total counts, not the single packet: 60 and 41 make 101 against a window of 100.
  // The case with 101 bytes at once has a packet limit of 1000, so that the window check is the
  // one to fail. An empty packet fits even a window of zero.
  const case_t cases[] = {
      {100, 100, {100}, false},
      {100, 100, {60, 40}, false},
      {100, 100, {60, 41}, true},
      {100, 1000, {101}, true},
      {0, 10, {1}, true},
      {0, 10, {0}, false},
  };
  for (const case_t& c : cases) {
    auto channel = make(channel_params_t(c.window, c.max_packet));
    bool failed = false;
    try {
      for (std::size_t n : c.arrivals) deliver(*channel, n);
    } catch (const exception_t& e) {
      failed = true;
      EXPECT_EQ(e.description(), "ssh-connection: Channel data exceeds the window");
    }
    EXPECT_EQ(failed, c.fails) << c.window << " " << c.arrivals.size();
  }
}

TEST_F(channel_test, window_adjust_overflowing_32_bits_is_a_protocol_error) {
  auto channel = make({}, channel_params_t(0xFFFFFFF0u, 100));
  // 0xFFFFFFF0 plus 15 is 0xFFFFFFFF, the largest 32-bit value, and is accepted. One more would
  // wrap to zero, so it throws, and the window keeps the value it had before the refused
  // adjustment.
  EXPECT_NO_THROW(channel->remote_window_grown(15));
  try {
    channel->remote_window_grown(1);
    FAIL() << "accepted";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.disconnect_reason(), 2u);
    EXPECT_EQ(e.description(), "ssh-connection: Channel window adjustment overflows the window");
  }
  EXPECT_EQ(channel->remote_window(), 0xFFFFFFFFu);
}

// Writing

TEST_F(channel_test, writes_are_cut_to_the_window_and_the_maximum_packet) {
  struct case_t {
    std::uint32_t window;
    std::uint32_t max_packet;
    std::size_t write;
    std::size_t sent;
  };
  // What goes out is the smallest of the window, the maximum packet and the write's own size:
  // 100000 bytes with a packet limit of 32768 send 32768, and 1000 bytes with a window of 500 send
  // 500.
  const case_t cases[] = {
      {196608, 32768, 100000, 32768},
      {196608, 49152, 1000, 1000},
      {500, 49152, 1000, 500},
      {500, 100, 1000, 100},
      {1, 1, 1000, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.write);
    sender.sent.clear();
    auto channel = make({}, channel_params_t(c.window, c.max_packet));
    const std::string bytes(c.write, 'w');
    auto write = outcome();
    channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write));
    EXPECT_FALSE(write->done);  // posted, never inside the call
    ASSERT_EQ(sender.kinds(), std::vector<std::string>{"data"});
    EXPECT_EQ(sender.sent[0].data.size(), c.sent);
    EXPECT_EQ(sender.sent[0].value, 0u);
    EXPECT_EQ(channel->remote_window(), c.window - c.sent);
    run();
    EXPECT_EQ(write->count, c.sent);
    EXPECT_FALSE(write->error);
  }
}

TEST_F(channel_test, a_write_gathers_several_buffers_in_order) {
  auto channel = make({}, channel_params_t(1000, 5));
  const std::string a = "ab", b = "cde", c = "fg";
  // The packet limit of 5 is filled by "ab" and "cde" together, so "fg" is not sent by this write.
  channel->async_write_some({boost::asio::buffer(a), boost::asio::buffer(b), boost::asio::buffer(c)},
                            [](auto, auto) {});
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].data, "abcde");
}

TEST_F(channel_test, zero_window_write_waits_for_an_adjustment) {
  auto channel = make({}, channel_params_t(0, 32768));
  const std::string bytes(5000, 'z');
  auto write = outcome();
  channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write));
  run();
  EXPECT_FALSE(write->done);
  EXPECT_TRUE(sender.sent.empty());
  channel->remote_window_grown(1000);
  // Completed inside the adjustment's handling, with at most the added bytes.
  EXPECT_TRUE(write->done);
  EXPECT_EQ(write->count, 1000u);
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"data"});
  EXPECT_EQ(sender.sent[0].data, std::string(1000, 'z'));
  EXPECT_EQ(channel->remote_window(), 0u);
}

TEST_F(channel_test, window_growth_serves_normal_data_first_then_extended_types_in_order) {
  auto channel = make({}, channel_params_t(0, 100));
  channel->open_subchannel(2);
  channel->open_subchannel(1);
  const std::string bytes(100, 'q');
  std::vector<std::string> order;
  channel->subchannel(2)->async_write_some({boost::asio::buffer(bytes)}, [&](auto, auto) { order.push_back("2"); });
  channel->async_write_some({boost::asio::buffer(bytes)}, [&](auto, auto) { order.push_back("0"); });
  channel->subchannel(1)->async_write_some({boost::asio::buffer(bytes)}, [&](auto, auto) { order.push_back("1"); });
  // The 150 bytes are shared out by stream, not by which write began first: the normal stream
  // sends a full packet of 100, type 1 gets the remaining 50, and type 2, though opened and
  // written first, waits for the next adjustment.
  channel->remote_window_grown(150);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[0].value, 0u);
  EXPECT_EQ(sender.sent[0].data.size(), 100u);
  EXPECT_EQ(sender.sent[1].value, 1u);
  EXPECT_EQ(sender.sent[1].data.size(), 50u);
  channel->remote_window_grown(1000);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(channel_test, empty_write_completes_with_zero) {
  auto channel = make({}, channel_params_t(0, 100));
  auto empty = outcome();
  // A write without bytes needs no window, so it does not wait although the window is zero.
  // Buffers that are all empty count as no bytes. The completion is still posted, not called
  // inside the call.
  channel->async_write_some({}, record_into(empty));
  auto empty_buffers = outcome();
  channel->async_write_some({boost::asio::const_buffer(), boost::asio::const_buffer()}, record_into(empty_buffers));
  EXPECT_FALSE(empty->done);
  run();
  EXPECT_TRUE(empty->done);
  EXPECT_FALSE(empty->error);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_TRUE(empty_buffers->done);
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(channel_test, second_operation_of_a_kind_fails_and_the_first_keeps_its_place) {
  auto channel = make({}, channel_params_t(0, 100));
  std::string sink(10, '\0');
  auto read1 = outcome(), read2 = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read1));
  // A stream holds one pending read and one pending write at a time. The refusal is posted and
  // leaves the first operation alone, so the 4 bytes and the window of 10 that come later still
  // complete read1 and write1.
  channel->async_read_some(sink.data(), sink.size(), record_into(read2));
  const std::string bytes(10, 'b');
  auto write1 = outcome(), write2 = outcome();
  channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write1));
  channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write2));
  run();
  EXPECT_EQ(read2->error, boost::asio::error::already_started);
  EXPECT_EQ(write2->error, boost::asio::error::already_started);
  EXPECT_FALSE(read1->done);
  EXPECT_FALSE(write1->done);
  deliver(*channel, 4);
  channel->remote_window_grown(10);
  EXPECT_EQ(read1->count, 4u);
  EXPECT_EQ(write1->count, 10u);
}

TEST_F(channel_test, zero_sized_read_completes_with_zero) {
  auto channel = make();
  deliver(*channel, 10);
  auto read = outcome();
  channel->async_read_some(nullptr, 0, record_into(read));
  run();
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->count, 0u);
  EXPECT_TRUE(sender.sent.empty());
}

// The ends of a channel

TEST_F(channel_test, eof_after_buffered_data_then_writes_still_go) {
  auto channel = make();
  deliver(*channel, 10, 0, 'e');
  // EOF ends only what the peer sends, and it takes its place behind the 10 buffered bytes: the
  // first read returns them without an error, the next one reports the end.
  channel->received_eof();
  std::string sink(64, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  run();
  EXPECT_FALSE(read->error);
  EXPECT_EQ(read->count, 10u);
  auto end = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(end));
  run();
  EXPECT_EQ(end->error, make_error_code(end_of_channel_data));
  EXPECT_EQ(end->error.message(), "End of channel data");
  EXPECT_EQ(end->count, 0u);
  const std::string bytes = "still";
  auto write = outcome();
  channel->async_write_some({boost::asio::buffer(bytes)}, record_into(write));
  run();
  EXPECT_EQ(write->count, 5u);
  EXPECT_FALSE(write->error);
}

TEST_F(channel_test, eof_completes_a_pending_read_at_once) {
  auto channel = make();
  std::string sink(8, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  channel->received_eof();
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->error, make_error_code(end_of_channel_data));
}

TEST_F(channel_test, second_eof_turns_the_read_end_into_a_protocol_error) {
  auto channel = make();
  channel->received_eof();
  // The second EOF does not throw; it replaces the stored end of the stream, and the next read
  // reports it.
  channel->received_eof();
  std::string sink(8, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  run();
  EXPECT_EQ(read->error, make_error_code(protocol_error));
}

TEST_F(channel_test, close_with_buffered_data_delivers_it_first) {
  auto channel = make();
  deliver(*channel, 7, 0, 'c');
  // The 7 unread bytes stay readable, and the error given here reaches a reader only once they are
  // out. The write started afterwards fails with the same error.
  channel->finish(make_error_code(channel_closed));
  std::string sink(64, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  run();
  EXPECT_EQ(read->count, 7u);
  EXPECT_EQ(sink.substr(0, 7), "ccccccc");
  auto end = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(end));
  auto write = outcome();
  channel->async_write_some({boost::asio::buffer(sink)}, record_into(write));
  run();
  EXPECT_EQ(end->error.message(), "Channel has been closed");
  EXPECT_EQ(write->error, make_error_code(channel_closed));
  EXPECT_EQ(write->count, 0u);
  // Finished: nothing more goes out, not even a window adjustment or a CLOSE.
  channel.reset();
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(channel_test, close_completes_pending_read_and_write_at_once) {
  auto channel = make({}, channel_params_t(0, 10));
  std::string sink(8, '\0');
  auto read = outcome(), write = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  channel->async_write_some({boost::asio::buffer(sink)}, record_into(write));
  channel->finish(make_error_code(channel_closed));
  EXPECT_TRUE(read->done);
  EXPECT_TRUE(write->done);
  EXPECT_EQ(read->error, make_error_code(channel_closed));
  EXPECT_EQ(write->error, make_error_code(channel_closed));
}

TEST_F(channel_test, destroying_the_channel_closes_it_and_drops_pending_handlers) {
  auto channel = make({}, channel_params_t(0, 10));
  std::string sink(8, '\0');
  auto read = outcome(), write = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  channel->async_write_some({boost::asio::buffer(sink)}, record_into(write));
  // Destroying an unfinished channel sends CLOSE and lets the pending handlers go without calling
  // them, so nothing may depend on a last call from a channel its user drops.
  channel.reset();
  run();
  EXPECT_EQ(sender.kinds(), std::vector<std::string>{"close"});
  EXPECT_FALSE(read->done);
  EXPECT_FALSE(write->done);
}

TEST_F(channel_test, a_handler_may_destroy_the_channel_during_eof) {
  auto channel = make();
  channel->open_subchannel(1);
  std::string sink(8, '\0');
  auto extended = outcome();
  int normal_calls = 0;
  // The normal stream hears the end first, and its handler destroys the channel while
  // received_eof() is still at work. From then on received_eof() may touch nothing of the channel,
  // so the extended read goes uncalled. CLOSE still goes out, since EOF does not finish a channel.
  channel->async_read_some(sink.data(), sink.size(), [&](auto, auto) {
    ++normal_calls;
    channel.reset();
  });
  channel->subchannel(1)->async_read_some(sink.data(), sink.size(), record_into(extended));
  channel->received_eof();
  EXPECT_EQ(normal_calls, 1);
  EXPECT_FALSE(extended->done);
  EXPECT_EQ(sender.kinds(), std::vector<std::string>{"close"});
}

TEST_F(channel_test, a_handler_may_destroy_the_channel_while_it_finishes) {
  auto channel = make({}, channel_params_t(0, 10));
  std::string sink(8, '\0');
  auto write = outcome();
  channel->async_read_some(sink.data(), sink.size(), [&](auto, auto) { channel.reset(); });
  channel->async_write_some({boost::asio::buffer(sink)}, record_into(write));
  // The channel already counts as finished when the handler destroys it, so unlike in the EOF case
  // no CLOSE is sent. The pending write is dropped without a call.
  channel->finish(make_error_code(canceled));
  EXPECT_EQ(channel, nullptr);
  EXPECT_FALSE(write->done);
  EXPECT_TRUE(sender.sent.empty());
}

// Extended data

TEST_F(channel_test, extended_data_goes_to_its_open_stream) {
  auto channel = make(channel_params_t(1000, 1000));
  channel->open_subchannel(1);
  channel->open_subchannel(1);  // no change
  deliver(*channel, 5, 1, 'E');
  deliver(*channel, 3, 0, 'N');
  std::string sink(16, '\0');
  auto extended = outcome();
  channel->subchannel(1)->async_read_some(sink.data(), sink.size(), record_into(extended));
  run();
  EXPECT_EQ(extended->count, 5u);
  EXPECT_EQ(sink.substr(0, 5), "EEEEE");
  const std::string bytes = "err";
  channel->subchannel(1)->async_write_some({boost::asio::buffer(bytes)}, [](auto, auto) {});
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"data"});
  EXPECT_EQ(sender.sent[0].value, 1u);
  // A type that was not opened and one that was closed both look up as null, so a caller has to
  // check before using the stream.
  EXPECT_EQ(channel->subchannel(7), nullptr);
  channel->close_subchannel(1);
  EXPECT_EQ(channel->subchannel(1), nullptr);
}

// Nobody will read a type that is not open; its bytes must not keep the window shut.
TEST_F(channel_test, extended_data_of_an_unopened_type_is_dropped_and_the_window_given_back) {
  auto channel = make(channel_params_t(1000, 1000));
  // Dropped bytes count as read: with a window of 1000 the step is 500, so the second and the
  // fourth packet of 250 each give back 500, and the window ends where it began.
  for (int i = 0; i < 4; ++i) deliver(*channel, 250, 2);
  ASSERT_EQ(sender.kinds(), (std::vector<std::string>{"adjust", "adjust"}));
  EXPECT_EQ(channel->local_window(), 1000u);
}

// A window kept by hand grows only as the user says; what the peer may make
// the channel hold is its credit, and the buffer of unread bytes never takes
// more than that, nor keeps much more than it still holds.
TEST_F(channel_test, a_window_kept_by_hand_opens_only_when_asked) {
  auto channel = make(channel_params_t(4096, 4096));
  // From here reads send no adjustments. The credit is the open window plus the unread bytes:
  // after 3000 bytes arrive it is 1096 + 3000, still 4096. Reading 2900 leaves 1096 + 100, that is
  // 1196, although 2900 is past the half-window step of 2048.
  channel->keep_window_by_hand();
  EXPECT_EQ(channel->receive_credit(), 4096u);
  deliver(*channel, 3000);
  EXPECT_EQ(channel->receive_credit(), 4096u) << "unread bytes count until read";
  EXPECT_EQ(channel->receive_buffer_capacity(), 3000u) << "a buffer of what may come, no more";
  std::string sink(2900, '\0');
  auto read = outcome();
  channel->async_read_some(sink.data(), sink.size(), record_into(read));
  run();
  EXPECT_EQ(channel->receive_credit(), 1196u);
  EXPECT_EQ(channel->receive_buffer_capacity(), 100u) << "what is left moves to a buffer of its size";
  EXPECT_TRUE(sender.kinds().empty()) << "nothing read reopens the window";
  channel->open_window(10000);
  EXPECT_EQ(sender.kinds(), std::vector<std::string>{"adjust"});
  EXPECT_EQ(channel->local_window(), 11096u);
  EXPECT_EQ(channel->receive_credit(), 11196u);
  // Dropped unread, nothing holds them: they go back at half the window.
  deliver(*channel, 1500, 2);
  EXPECT_EQ(sender.kinds().size(), 1u);
  // The first 1500 dropped bytes were under the step of 2048, which is still half of the starting
  // window. With these the total is 3000, which goes back in one adjustment and returns the window
  // to 11096.
  deliver(*channel, 1500, 2);
  EXPECT_EQ(sender.kinds().size(), 2u);
  EXPECT_EQ(channel->local_window(), 11096u);
}

TEST_F(channel_test, finishing_ends_extended_streams_and_forgets_them) {
  auto channel = make();
  channel->open_subchannel(1);
  std::string sink(8, '\0');
  auto extended = outcome();
  channel->subchannel(1)->async_read_some(sink.data(), sink.size(), record_into(extended));
  channel->finish(make_error_code(canceled));
  EXPECT_EQ(extended->error, make_error_code(canceled));
  EXPECT_EQ(channel->subchannel(1), nullptr);
  // A finished channel still hands out a stream, so a caller needs no special case, but a read on
  // it fails with the error the channel finished with.
  channel->open_subchannel(3);
  auto late = outcome();
  channel->subchannel(3)->async_read_some(sink.data(), sink.size(), record_into(late));
  run();
  EXPECT_EQ(late->error, make_error_code(canceled));
}

// Channel requests

class request_delegate_t : public channel_t::delegate_t {
public:
  // Keeps the reply function instead of calling it, so that a test can answer late, after the
  // channel has finished or is gone.
  void on_request(const std::string& type, const char* data, std::size_t size,
                  std::function<void(bool)> reply) override {
    requests.push_back(type + ":" + std::string(data, size));
    replies.push_back(std::move(reply));
  }
  void on_finished(const boost::system::error_code& error) override { finished.push_back(error); }

  std::vector<std::string> requests;
  std::vector<std::function<void(bool)>> replies;
  std::vector<boost::system::error_code> finished;
};

TEST_F(channel_test, unknown_requests_fail_automatically_without_a_delegate) {
  auto channel = make();
  channel->request_received("pty-req", true, "", 0);
  // This request wants no reply, so only the first one is answered, with value 0 for failure. The
  // size is passed separately because the data bytes are zeros.
  channel->request_received("exit-status", false, "\0\0\0\0", 4);
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"reply"});
  EXPECT_EQ(sender.sent[0].value, 0u);
}

TEST_F(channel_test, a_delegate_answers_requests_while_the_channel_lives) {
  auto channel = make();
  request_delegate_t delegate;
  channel->set_delegate(&delegate);
  channel->request_received("env", true, "ab", 2);
  channel->request_received("signal", false, "", 0);
  ASSERT_EQ(delegate.requests, (std::vector<std::string>{"env:ab", "signal:"}));
  // The reply function is empty when the peer asked for no answer, so a delegate has to test it
  // before calling.
  EXPECT_TRUE(static_cast<bool>(delegate.replies[0]));
  EXPECT_FALSE(static_cast<bool>(delegate.replies[1]));
  delegate.replies[0](true);
  ASSERT_EQ(sender.kinds(), std::vector<std::string>{"reply"});
  EXPECT_EQ(sender.sent[0].value, 1u);
  channel->request_received("env", true, "", 0);
  channel->finish(make_error_code(channel_closed));
  delegate.replies[2](true);
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(delegate.finished, std::vector<boost::system::error_code>{make_error_code(channel_closed)});
  auto reply = delegate.replies[2];
  channel.reset();
  reply(false);  // the channel is gone: nothing happens
  EXPECT_EQ(sender.sent.size(), 1u);
}

TEST_F(channel_test, own_requests_get_their_replies_in_order) {
  auto channel = make();
  std::vector<std::string> replies;
  channel->send_request("exec", "cat", [&](bool ok) { replies.push_back(std::string("exec ") + (ok ? "1" : "0")); });
  // An empty callback sends the request without asking for a reply, so none is awaited for it. The
  // two replies below therefore go to "exec" and "shell", in sending order, and a third finds
  // nobody waiting and throws.
  channel->send_request("env", "", {});
  channel->send_request("shell", "", [&](bool ok) { replies.push_back(std::string("shell ") + (ok ? "1" : "0")); });
  ASSERT_EQ(sender.sent.size(), 3u);
  EXPECT_EQ(sender.sent[0].data, "exec");
  EXPECT_EQ(sender.sent[0].value, 1u);
  EXPECT_EQ(sender.sent[0].request_data, "cat");
  EXPECT_EQ(sender.sent[1].value, 0u);
  channel->request_reply(true);
  channel->request_reply(false);
  EXPECT_EQ(replies, (std::vector<std::string>{"exec 1", "shell 0"}));
  try {
    channel->request_reply(true);
    FAIL() << "accepted";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.description(), "ssh-connection: Unexpected SSH_MSG_CHANNEL_REQUEST");
  }
}

TEST_F(channel_test, request_on_a_finished_channel_hears_no_from_the_io_context) {
  auto channel = make();
  channel->finish(make_error_code(channel_closed));
  std::vector<bool> replies;
  // Nothing is sent, but the callback still hears false. It comes through the io_context, so the
  // caller is not called back in the middle of its own call.
  channel->send_request("exec", "x", [&](bool ok) { replies.push_back(ok); });
  EXPECT_TRUE(replies.empty());
  run();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(channel_test, awaited_replies_hear_no_when_the_channel_finishes) {
  auto channel = make();
  std::vector<bool> replies;
  channel->send_request("exec", "x", [&](bool ok) { replies.push_back(ok); });
  channel->send_request("shell", "", [&](bool ok) { replies.push_back(ok); });
  // Posts a false for each awaited reply. The posted calls must not depend on the channel, which
  // is destroyed before run() gets to them.
  channel->finish(make_error_code(channel_closed));
  EXPECT_TRUE(replies.empty());
  // Even when the user lets go of the channel right away.
  channel.reset();
  run();
  EXPECT_EQ(replies, (std::vector<bool>{false, false}));
}

TEST(subchannel, make_handler_shares_a_move_only_handler) {
  auto calls = std::make_shared<int>(0);
  auto owned = std::make_unique<int>(7);
  // The lambda owns a unique_ptr and cannot be copied, yet the handler made from it can. Both
  // copies call the same lambda, adding 7 + 1 and then 7 + 2, which makes 17.
  auto handler = subchannel_t::make_handler(
      [calls, owned = std::move(owned)](boost::system::error_code, std::size_t n) { *calls += *owned + int(n); });
  auto copy = handler;
  copy({}, 1);
  handler({}, 2);
  EXPECT_EQ(*calls, 17);
}

TEST_F(channel_test, opening_is_logged_with_both_windows) {
  test::log_capture_t capture(log_channel, 1);
  auto channel = make(channel_params_t(100, 10), channel_params_t(200, 20));
  EXPECT_TRUE(capture.has("Channel (0, 5): opened (local_window=100, local_max_packet_size=10, remote_window=200, "
                          "remote_max_packet_size=20)"));
  EXPECT_EQ(channel->local_window_size(), 100u);
}

}  // namespace
}  // namespace zt::ssh::connection
