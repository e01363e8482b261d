#include "ssh/buffered_io.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/fake_socket.hpp"

using namespace std::string_literals;

namespace zt::ssh::io {
namespace {

using test::fake_socket_state_t;
using test::fake_socket_t;

// Records every delegate call; `next` runs after each data delivery to request the next read.
struct recorder_t : buffered_io_t::delegate_t {
  void on_data(const char* data, std::size_t size) override {
    events.push_back("data:" + std::string(data, size));
    if (next) next();
  }
  void on_delimited(bool found, const char* data, std::size_t size) override {
    events.push_back((found ? "line:" : "partial:") + std::string(data, size));
    if (next) next();
  }
  void on_error(const boost::system::error_code& error) override {
    events.push_back("error");
    errors.push_back(error);
  }
  void on_output_drained() override { events.push_back("drained"); }

  std::vector<std::string> events;
  std::vector<boost::system::error_code> errors;
  std::function<void()> next;
};

class buffered_io_test : public ::testing::Test {
 protected:
  std::shared_ptr<buffered_io_t> make(std::size_t capacity = 65536) {
    auto io = std::make_shared<buffered_io_t>(io_context_, std::make_unique<fake_socket_t>(io_context_, state_),
                                              capacity);
    io->set_delegate(&recorder_);
    return io;
  }
  void feed(const std::string& bytes) { fake_socket_t::feed(io_context_, state_, bytes); }
  void run() {
    io_context_.restart();
    io_context_.run();
  }
  void poll() {
    io_context_.restart();
    io_context_.poll();
  }

  boost::asio::io_context io_context_;
  // Reads left waiting hold their I/O object, as a real socket's would until
  // the io_context goes: drop them at the end.
  std::shared_ptr<fake_socket_state_t> new_state() {
    states_.push_back(std::make_shared<fake_socket_state_t>());
    return states_.back();
  }
  void TearDown() override {
    for (auto& state : states_) {
      state->pending_read = nullptr;
      state->pending_write = nullptr;
    }
  }

  std::vector<std::shared_ptr<fake_socket_state_t>> states_;
  std::shared_ptr<fake_socket_state_t> state_ = new_state();
  recorder_t recorder_;
};

TEST_F(buffered_io_test, peek_then_receive_returns_the_same_bytes) {
  const std::string bytes(40, 'a');
  const std::string data = "01234567" + bytes.substr(8);
  feed(data);
  auto io = make();
  int step = 0;
  recorder_.next = [&] {
    if (step++ == 0) io->receive(40, false);
  };
  io->receive(8, true);
  run();
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"data:01234567", "data:" + data}));
  // All 40 consumed: the next read waits for the socket.
  recorder_.next = nullptr;
  io->receive(1, false);
  run();
  EXPECT_EQ(recorder_.events.size(), 2u);
}

TEST_F(buffered_io_test, completions_are_never_delivered_inside_the_request) {
  feed("abcdef");
  auto io = make();
  io->receive(3, false);
  run();
  ASSERT_EQ(recorder_.events.size(), 1u);
  io->receive(3, false);  // already buffered
  EXPECT_EQ(recorder_.events.size(), 1u);
  run();
  ASSERT_EQ(recorder_.events.size(), 2u);
  feed("ghi");
  io->read_until(10, "i");
  EXPECT_EQ(recorder_.events.size(), 2u);
  run();
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"data:abc", "data:def", "line:ghi"}));
}

TEST_F(buffered_io_test, delimited_reads_at_the_limit) {
  struct case_t {
    std::string input;
    std::string expected;
  } cases[] = {
      {std::string(255, 'x'), "partial:" + std::string(255, 'x')},
      {std::string(300, 'x'), "partial:" + std::string(255, 'x')},
      {std::string(254, 'x') + "\n", "line:" + std::string(254, 'x') + "\n"},
      {std::string(254, 'x') + "\nmore", "line:" + std::string(254, 'x') + "\n"},
      {"ab\ncd\n", "line:ab\n"},
      {std::string(255, 'x') + "\n", "partial:" + std::string(255, 'x')},
  };
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    for (const auto& c : cases) {
      state_ = new_state();
      state_->read_chunk = chunk;
      recorder_ = recorder_t{};
      feed(c.input);
      auto io = make();
      io->read_until(255, "\n");
      run();
      EXPECT_EQ(recorder_.events, std::vector<std::string>{c.expected}) << "chunk " << chunk;
    }
  }
}

TEST_F(buffered_io_test, delimiter_split_across_reads_is_found) {
  auto io = make();
  io->read_until(100, "\r\n");
  feed("hello\r");
  run();
  EXPECT_TRUE(recorder_.events.empty());
  feed("\nworld");
  run();
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"line:hello\r\n"});
  // The rest stays buffered for the next read.
  io->receive(5, false);
  run();
  EXPECT_EQ(recorder_.events.back(), "data:world");
}

TEST_F(buffered_io_test, one_byte_at_a_time_and_compaction) {
  // Requests larger than what is left behind the read position force a move.
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += static_cast<char>('A' + i % 26);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{1000}}) {
    state_ = new_state();
    state_->read_chunk = chunk;
    recorder_ = recorder_t{};
    feed(stream);
    auto io = make(16);
    const std::size_t sizes[] = {10, 10, 16, 1, 15, 16, 7, 9, 16, 16, 16, 16, 16, 16, 16};
    std::size_t index = 0;
    recorder_.next = [&] {
      if (++index < std::size(sizes)) io->receive(sizes[index], index % 3 == 2);
    };
    io->receive(sizes[0], false);
    run();
    // Replay the expectation: a peek leaves its bytes for the next read.
    std::vector<std::string> expected;
    std::size_t position = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      expected.push_back("data:" + stream.substr(position, sizes[i]));
      if (i % 3 != 2) position += sizes[i];
    }
    EXPECT_EQ(recorder_.events, expected) << "chunk " << chunk;
  }
}

TEST_F(buffered_io_test, nth_read_failure_is_reported_once) {
  for (std::size_t fail_at = 0; fail_at < 6; ++fail_at) {
    state_ = new_state();
    state_->read_chunk = 2;
    state_->fail_read_at = fail_at;
    recorder_ = recorder_t{};
    feed(std::string(100, 'z'));
    auto io = make();
    recorder_.next = [&] { io->receive(3, false); };
    io->receive(3, false);
    run();
    ASSERT_FALSE(recorder_.events.empty());
    EXPECT_EQ(recorder_.events.back(), "error") << fail_at;
    EXPECT_EQ(recorder_.errors, std::vector<boost::system::error_code>{boost::asio::error::connection_reset});
    // Reads of 3 bytes from 2-byte chunks: one delivery per completed pair of reads... at most fail_at / 2 + 1.
    EXPECT_LE(recorder_.events.size(), fail_at / 2 + 2);
    // Further requests deliver nothing.
    recorder_.next = nullptr;
    io->receive(1, false);
    run();
    EXPECT_EQ(recorder_.events.back(), "error");
    EXPECT_FALSE(state_->closed);  // a read error leaves the socket to the owner
  }
}

TEST_F(buffered_io_test, end_of_stream_is_an_error) {
  state_->eof = true;
  feed("ab");
  auto io = make();
  io->receive(3, false);
  run();
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"error"});
  EXPECT_EQ(recorder_.errors[0], boost::asio::error::eof);
}

TEST_F(buffered_io_test, queued_completion_after_an_error_delivers_nothing) {
  feed("abcdefgh");
  state_->fail_write_at = 0;
  auto io = make();
  io->receive(4, false);
  run();
  ASSERT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
  io->write("x");        // its failure is posted first
  io->receive(4, false);  // buffered: posted behind it
  run();
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"data:abcd", "error"}));
  EXPECT_TRUE(state_->closed);
}

TEST_F(buffered_io_test, queued_completion_after_stop_delivers_nothing) {
  feed("abcdefgh");
  auto io = make();
  io->receive(4, false);
  run();
  io->read_until(10, "f");
  io->stop();
  run();
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
  EXPECT_TRUE(state_->closed);
}

TEST_F(buffered_io_test, writes_are_gathered_and_drained_in_order) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
    state_ = new_state();
    state_->write_chunk = chunk;
    recorder_ = recorder_t{};
    auto io = make();
    io->write("first,");
    io->write("");
    io->write("second,");
    io->write("third");
    run();
    EXPECT_EQ(state_->output, "first,second,third");
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"drained"}) << chunk;
    if (chunk == 1000) {
      EXPECT_EQ(state_->writes, 2u);  // the first, then the other three at once
    }
  }
}

TEST_F(buffered_io_test, nth_write_failure_drops_the_queue) {
  for (std::size_t fail_at = 0; fail_at < 4; ++fail_at) {
    state_ = new_state();
    state_->write_chunk = 3;
    state_->fail_write_at = fail_at;
    recorder_ = recorder_t{};
    auto io = make();
    io->write("0123456789");
    io->write("abc");
    run();
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"error"}) << fail_at;
    EXPECT_EQ(state_->output, std::string("0123456789abc").substr(0, 3 * fail_at));
    EXPECT_TRUE(state_->closed);
  }
}

TEST_F(buffered_io_test, stop_during_a_write_sends_the_queue_then_closes) {
  state_->hold_writes = true;
  auto io = make();
  const std::string large(100000, 'L');
  io->write(large);
  io->write("tail");
  io->stop();
  EXPECT_FALSE(state_->closed);
  poll();
  fake_socket_t::release_write(io_context_, state_);
  poll();
  EXPECT_FALSE(state_->closed);
  fake_socket_t::release_write(io_context_, state_);
  // The close ends the wait for the linger time too: nothing is left to run.
  run();
  EXPECT_EQ(state_->output, large + "tail");
  EXPECT_TRUE(state_->closed);
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(buffered_io_test, a_peer_that_takes_nothing_after_stop_is_closed_after_the_linger_time) {
  state_->hold_writes = true;
  auto io = make();
  io->set_close_linger(std::chrono::milliseconds(50));
  io->write("goodbye");
  io->stop();
  poll();
  EXPECT_FALSE(state_->closed);
  run();
  EXPECT_TRUE(state_->closed);
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(buffered_io_test, stop_without_writes_closes_at_once) {
  auto io = make();
  io->receive(4, false);
  io->stop();
  EXPECT_TRUE(state_->closed);
  io->stop();
  run();
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(buffered_io_test, pending_operations_keep_the_object_alive) {
  std::weak_ptr<buffered_io_t> watch;
  {
    auto io = make();
    watch = io;
    io->receive(4, false);
  }
  EXPECT_FALSE(watch.expired());
  feed("abcd");
  run();
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
  EXPECT_TRUE(watch.expired());
}

TEST_F(buffered_io_test, capacity_is_the_buffer_size) { EXPECT_EQ(make(1234)->capacity(), 1234u); }

TEST_F(buffered_io_test, reads_wait_while_output_is_above_the_bound_and_resume_at_half) {
  state_->hold_writes = true;
  state_->write_chunk = 600;
  auto io = make();
  io->set_output_limits(1000, 100000);
  io->write(std::string(1500, 'x'));
  EXPECT_EQ(io->queued_output(), 1500u);
  // Buffered input waits as well as the socket.
  feed("abcd");
  io->receive(4, false);
  run();
  EXPECT_TRUE(io->reading_held());
  EXPECT_EQ(state_->reads, 0u);
  EXPECT_TRUE(recorder_.events.empty());

  fake_socket_t::release_write(io_context_, state_);
  run();
  // 900 left: still above half the bound.
  EXPECT_EQ(io->queued_output(), 900u);
  EXPECT_TRUE(io->reading_held());
  EXPECT_EQ(state_->reads, 0u);

  fake_socket_t::release_write(io_context_, state_);
  run();
  EXPECT_EQ(io->queued_output(), 300u);
  EXPECT_FALSE(io->reading_held());
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
}

TEST_F(buffered_io_test, a_delimited_read_waits_for_the_output_too) {
  state_->hold_writes = true;
  feed("line\n");
  auto io = make();
  io->set_output_limits(10, 100);
  io->write(std::string(11, 'x'));
  io->read_until(255, "\n");
  run();
  EXPECT_TRUE(recorder_.events.empty());
  fake_socket_t::release_write(io_context_, state_);
  run();
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"drained", "line:line\n"}));
}

// Every 4-byte request is answered with a large reply, and the peer never
// takes a byte: what is queued stays near the bound, and the peer's further
// requests stay unread.
TEST_F(buffered_io_test, a_peer_that_never_reads_cannot_grow_the_output) {
  constexpr std::size_t bound = 100000;
  constexpr std::size_t reply = 6000;
  state_->hold_writes = true;
  state_->read_chunk = 64;
  auto io = make(4096);
  io->set_output_limits(bound, 10 * bound);
  std::size_t answered = 0;
  std::size_t largest = 0;
  recorder_.next = [&] {
    ++answered;
    io->write(std::string(reply, 'r'));
    largest = std::max(largest, io->queued_output());
    io->receive(4, false);
  };
  std::string requests;
  for (int i = 0; i < 10000; ++i) requests += "req.";
  feed(requests);
  io->receive(4, false);
  run();
  EXPECT_TRUE(io->reading_held());
  EXPECT_LE(largest, bound + reply);
  EXPECT_EQ(answered, bound / reply + 1);
  // What the socket gave up is at most a few reads.
  EXPECT_LT(state_->read_offset, 4096u);
  EXPECT_TRUE(recorder_.errors.empty());
}

// Output held back above the socket counts towards the cap, which ends the
// connection past it, but never holds the reading: a key exchange that holds
// it back must read the peer's messages to end.
TEST_F(buffered_io_test, output_held_back_above_counts_towards_the_cap_not_the_bound) {
  auto io = make();
  io->set_output_limits(1000, 5000);
  io->hold_output(1500);
  EXPECT_EQ(io->queued_output(), 1500u);
  feed("abcd");
  io->receive(4, false);
  run();
  EXPECT_FALSE(io->reading_held());
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
  io->hold_output(4000);
  run();
  EXPECT_EQ(recorder_.errors.size(), 1u) << "past the cap";
  EXPECT_TRUE(state_->closed);
}

// A meter sees every byte join and leave the queue, held back or written or
// dropped with the connection, and may hold the reading until it says so.
TEST_F(buffered_io_test, an_output_meter_counts_the_queue_and_may_hold_the_reading) {
  struct meter_t final : zt::ssh::io::output_meter_t {
    void on_queued(std::size_t bytes) override { counted += static_cast<std::ptrdiff_t>(bytes); }
    void on_left(std::size_t bytes) override { counted -= static_cast<std::ptrdiff_t>(bytes); }
    bool holds_reading(std::function<void()> go_on) override {
      if (!holding) return false;
      resume = std::move(go_on);
      return true;
    }
    std::ptrdiff_t counted = 0;
    bool holding = false;
    std::function<void()> resume;
  };
  auto meter = std::make_shared<meter_t>();
  state_->hold_writes = true;
  auto io = make();
  io->set_output_meter(meter);
  io->write(std::string(700, 'x'));
  io->hold_output(300);
  EXPECT_EQ(meter->counted, 1000);
  meter->holding = true;
  feed("abcd");
  io->receive(4, false);
  run();
  EXPECT_TRUE(io->reading_held());
  EXPECT_TRUE(recorder_.events.empty());
  meter->holding = false;
  meter->resume();
  run();
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"data:abcd"});
  fake_socket_t::release_write(io_context_, state_);
  run();
  EXPECT_EQ(meter->counted, 300);
  // A write that fails drops the queue, and the meter hears of all of it.
  state_->fail_write_at = state_->writes;
  io->write(std::string(50, 'y'));
  fake_socket_t::release_write(io_context_, state_);
  run();
  EXPECT_EQ(meter->counted, 0);
}

TEST_F(buffered_io_test, passing_the_cap_ends_the_connection) {
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight);
    state_ = new_state();
    state_->hold_writes = in_flight;
    recorder_ = recorder_t{};
    auto io = make();
    io->set_output_limits(10, 100);
    if (in_flight) io->write(std::string(60, 'a'));
    io->receive(4, false);
    // Up to the cap, then one byte over it.
    io->write(std::string(in_flight ? 40 : 100, 'b'));
    EXPECT_TRUE(recorder_.errors.empty());
    io->write("c");
    // Reported later, never from inside the write.
    EXPECT_TRUE(recorder_.errors.empty());
    EXPECT_TRUE(state_->closed);
    io->write("after");
    run();
    ASSERT_EQ(recorder_.errors.size(), 1u);
    EXPECT_EQ(recorder_.errors.front(), boost::system::errc::no_buffer_space);
    // The write that was out when the cap passed takes the queue with it.
    fake_socket_t::release_write(io_context_, state_);
    run();
    EXPECT_EQ(io->queued_output(), 0u);
    EXPECT_EQ(state_->output.find('c'), std::string::npos);
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"error"});
  }
}

TEST_F(buffered_io_test, a_write_hands_the_socket_a_bounded_slice_of_a_long_queue) {
  state_->hold_writes = true;
  state_->write_chunk = 10;
  auto io = make();
  std::size_t largest_gather = 0;
  // The first write takes the first string; the rest queue up behind it.
  for (int i = 0; i < 1000; ++i) io->write(std::string(10, static_cast<char>('a' + i % 26)));
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::string(10, static_cast<char>('a' + i % 26));
  for (int i = 0; i < 1000; ++i) {
    run();
    largest_gather = std::max(largest_gather, io->in_flight_buffers());
    fake_socket_t::release_write(io_context_, state_);
  }
  run();
  EXPECT_EQ(state_->output, expected);
  EXPECT_LE(largest_gather, buffered_io_t::max_gather);
  EXPECT_EQ(io->queued_output(), 0u);
}

}  // namespace
}  // namespace zt::ssh::io
