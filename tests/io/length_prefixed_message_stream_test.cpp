/*
 * Tests the length-prefixed framing over local socket pairs: what a receive delivers or fails
 * with, how large the read buffer gets, and what a send puts on the wire. The test works the far
 * end of a pair while the stream owns the near end, either directly or through a wrapper socket
 * whose shared plan cuts reads and writes, fails a chosen operation and counts what was done. A
 * receive hands over one message, so a test that wants more starts the next one, often from within
 * the handler. Handlers are called from the io_context, and they copy or compare the bytes at once
 * because the stream's buffer is reused.
 */
#include "io/length_prefixed_message_stream.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "io/local_client_stream.hpp"
#include "io/read_allowance.hpp"
#include "support/faulty_socket.hpp"
#include "support/run_ready.hpp"
#include "support/socket_pair.hpp"

namespace {

using boost::asio::const_buffer;
using socket_t = boost::asio::local::stream_protocol::socket;
using local_stream_t = vx::io::length_prefixed_message_stream_t<socket_t>;
using faulty_stream_t = vx::io::length_prefixed_message_stream_t<vx::test::faulty_socket_t>;
using vx::test::frame;
using vx::test::frame_header;

// 64 MiB, the largest body of a frame in both directions: this size passes and one byte more is
// refused.
constexpr std::size_t max_size = 67108864;

// Turns a failure into text that a table of cases can hold: end of file becomes "eof", other
// system errors get a prefix, and the rest show their own message. The error must not be null, as
// rethrowing a null exception_ptr is undefined.
std::string describe(std::exception_ptr error) {
  try {
    // The handler for system_error has to stand before the one for std::exception, its base class,
    // or it would never be chosen.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::eof ? "eof" : "system: " + e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Makes bytes that depend on their position. i * 7 alone repeats every 256 bytes; i / 251 shifts
// it, so byte 0 is 0 but byte 256 is 1792 + 1, cut to 1. A piece that was lost, doubled or put at
// a wrong offset therefore shows in a comparison.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Every message up to the first failure, and that failure.
struct outcome_t {
  std::vector<std::string> messages;
  std::string end;
  // A failed receive is to hand over a null, empty buffer; this counts the ones that did not.
  int failures_with_data = 0;
};

// Starts one receive and returns; each handler then starts the next until a failure ends the
// chain. stream and out are captured by reference, so both must live as long as handlers can run.
void receive_all(vx::io::message_stream_t& stream, outcome_t& out) {
  stream.receive([&stream, &out](std::exception_ptr error, const_buffer message) {
    if (error) {
      if (message.data() != nullptr || message.size() != 0) ++out.failures_with_data;
      out.end = describe(error);
      return;
    }
    // Copied before the next receive starts, since that one may reuse or free the buffer the
    // message lies in.
    out.messages.emplace_back(static_cast<const char*>(message.data()), message.size());
    receive_all(stream, out);
  });
}

// A stream that bounds its reads and tells the test of each growth of its
// read buffer, which the test may refuse (the receive then fails with what
// it returns); `held` follows the buffer as the growths and releases make it.
template <class Socket>
class watched_stream_t : public vx::io::length_prefixed_message_stream_t<Socket> {
public:
  using base_t = vx::io::length_prefixed_message_stream_t<Socket>;
  // this-> is needed because the base class depends on Socket, and a bare bound_reads() would not
  // be looked up there.
  explicit watched_stream_t(Socket&& socket) : base_t(std::move(socket)) { this->bound_reads(); }

  std::function<std::exception_ptr(std::size_t from, std::size_t to)> on_growth;
  std::ptrdiff_t held = 0;
  // Holds only the growths that were let through; a refused one returns before it is recorded.
  std::vector<std::pair<std::size_t, std::size_t>> growths;

protected:
  // A refusal passes its reason to fail_held_message before it returns false, which is how the
  // reason becomes the error of the receive. An allowed growth is added to held by its difference:
  // from 4096 to 8192 adds 4096.
  bool may_grow(std::size_t from, std::size_t to) override {
    if (on_growth) {
      if (std::exception_ptr refused = on_growth(from, to)) {
        this->fail_held_message(std::move(refused));
        return false;
      }
    }
    growths.emplace_back(from, to);
    held += static_cast<std::ptrdiff_t>(to) - static_cast<std::ptrdiff_t>(from);
    return true;
  }
  // Sets held to the real size, as a release can shrink or drop the buffer. Between two releases
  // held is thus that size plus the growths reported since.
  void on_message_released() override { held = static_cast<std::ptrdiff_t>(this->read_buffer_size()); }
};

using watched_local_stream_t = watched_stream_t<socket_t>;

struct framing_case_t {
  const char* name;
  std::string bytes;
  std::vector<std::string> messages;
  std::string end;
};

// Pairs byte strings with what a stream must make of them: the messages in order, then the text of
// the failure that ends them. The same outcome is expected however the bytes are cut on their way
// in.
std::vector<framing_case_t> framing_cases() {
  // 10000 is 0x2710, so its length goes out as 10 27 00 00, lowest byte first. The literals with
  // zero bytes are given an explicit length, because a string made from the bare literal would end
  // at the first zero.
  const std::string ten_thousand = pattern(10000);
  return {
      {"empty message", frame(""), {""}, "eof"},
      {"10,000 bytes, little-endian length", std::string("\x10\x27\x00\x00", 4) + ten_thousand, {ten_thousand}, "eof"},
      {"frames back to back", frame("one") + frame("") + frame("three"), {"one", "", "three"}, "eof"},
      {"67,108,865 refused", frame_header(max_size + 1) + "rest", {}, "Received message size is too big: 67108865"},
      {"largest length is 4 GiB - 1", std::string("\xff\xff\xff\xff", 4), {}, "Received message size is too big: 4294967295"},
      {"end of file inside a length", std::string("\x0a\x00", 2), {}, "eof"},
      {"end of file inside a body", frame_header(10) + "abc", {}, "eof"},
      {"end of file after a message, inside the next length", frame("x") + "\x01", {"x"}, "eof"},
      {"nothing at all", "", {}, "eof"},
  };
}

// mode tells how the bytes were fed, so that a failure names the run as well as the case.
void expect_outcome(const framing_case_t& c, const outcome_t& out, const std::string& mode) {
  EXPECT_EQ(out.messages, c.messages) << c.name << " / " << mode;
  EXPECT_EQ(out.end, c.end) << c.name << " / " << mode;
  EXPECT_EQ(out.failures_with_data, 0) << c.name << " / " << mode;
}

TEST(length_prefixed_message_stream, framing_whole_and_one_byte_at_a_time) {
  for (const auto& c : framing_cases()) {
    for (const bool one_byte : {false, true}) {
      boost::asio::io_context io;
      vx::test::socket_pair_t pair(io);
      auto plan = std::make_shared<vx::test::fault_plan_t>();
      // Cuts each read to a single byte, so every length and every body has to be put together
      // from many reads. Without it the plan leaves the reads as they are.
      if (one_byte) plan->read_sizes = {1};
      faulty_stream_t stream(vx::test::faulty_socket_t(std::move(pair.near), plan));
      outcome_t out;
      // The receive starts before anything has been sent, so it has to wait for its bytes.
      receive_all(stream, out);
      pair.write_far(c.bytes);
      pair.shutdown_far();
      io.run();
      expect_outcome(c, out, one_byte ? "one byte at a time" : "whole");
    }
  }
}

TEST(length_prefixed_message_stream, framing_split_anywhere) {
  for (const auto& c : framing_cases()) {
    std::vector<std::size_t> cuts;
    for (std::size_t k = 1; k < c.bytes.size(); ++k) {
      // Cuts at each of the first 40 places, each of the last 8 and every 997th between. The case
      // of 10,000 bytes, 10004 with its header, thus takes 40 + 10 + 8 = 58 runs and not 10003. A
      // case without bytes has no cut and is left out here.
      if (k <= 40 || k + 8 >= c.bytes.size() || k % 997 == 0) cuts.push_back(k);
    }
    for (std::size_t cut : cuts) {
      boost::asio::io_context io;
      vx::test::socket_pair_t pair(io);
      local_stream_t stream(std::move(pair.near));
      outcome_t out;
      receive_all(stream, out);
      pair.deliver(c.bytes, {cut});
      pair.shutdown_far();
      // A context that stopped while the pieces were delivered would return from run() at once;
      // restart() lets it go on.
      io.restart();
      io.run();
      expect_outcome(c, out, "split at " + std::to_string(cut));
    }
  }
}

TEST(length_prefixed_message_stream, largest_message_is_accepted) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  local_stream_t stream(std::move(pair.near));
  const std::string body = pattern(max_size);
  const std::string header = frame_header(max_size);
  // Header and body go out as two buffers, which spares another copy of 64 MiB to join them.
  const std::vector<const_buffer> bytes{boost::asio::buffer(header), boost::asio::buffer(body)};
  bool written = false;
  // Written asynchronously because so much does not fit into the socket's buffers: the write and
  // the receive have to take turns in the same run().
  boost::asio::async_write(pair.far, bytes, [&](boost::system::error_code ec, std::size_t) { written = !ec; });
  std::size_t size = 0;
  bool same = false;
  stream.receive([&](std::exception_ptr error, const_buffer message) {
    // Returns only from this handler when it fails. The test body goes on, and the checks of size
    // and same below then fail too.
    ASSERT_FALSE(error) << describe(error);
    size = message.size();
    // Compared in here because the bytes belong to the stream. Keeping just a bool also stops a
    // mismatch from printing 64 MiB.
    same = message.size() == body.size() && std::memcmp(message.data(), body.data(), body.size()) == 0;
  });
  io.run();
  EXPECT_TRUE(written);
  EXPECT_EQ(size, max_size);
  EXPECT_TRUE(same);
  EXPECT_EQ(stream.read_buffer_size(), max_size);
}

TEST(length_prefixed_message_stream, read_buffer_grows_to_the_largest_message_and_is_reused) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  local_stream_t stream(std::move(pair.near));
  struct step_t {
    std::size_t size;
    std::size_t buffer_size_after;
  };
  // 100 bytes fit into the first buffer of 4096. 5000 do not, and the buffer becomes exactly that
  // large. It does not shrink again: after 100 and 4999 it still has 5000.
  const step_t steps[] = {{100, 4096}, {5000, 5000}, {100, 5000}, {4999, 5000}};
  const void* large_buffer = nullptr;
  for (const auto& step : steps) {
    const std::string body = pattern(step.size);
    pair.write_far(frame(body));
    const void* data = nullptr;
    std::string got;
    stream.receive([&](std::exception_ptr error, const_buffer message) {
      ASSERT_FALSE(error);
      data = message.data();
      got.assign(static_cast<const char*>(message.data()), message.size());
    });
    // Each step runs the context out of work, so the next step has to restart it.
    io.restart();
    io.run();
    EXPECT_EQ(got, body);
    EXPECT_EQ(stream.read_buffer_size(), step.buffer_size_after);
    if (step.size == 5000) large_buffer = data;
    // After the large message every later one starts at the start of that same buffer.
    if (large_buffer != nullptr) {
      EXPECT_EQ(data, large_buffer) << step.size;
    }
  }
}

// A peer that announces the largest message and sends a little of it holds
// about what it sent, not what it announced.
TEST(length_prefixed_message_stream, read_buffer_grows_with_the_bytes_received) {
  struct case_t {
    std::size_t body_sent;
    std::size_t largest_buffer;
  };
  // A full buffer grows before the next read: at most twice what arrived.
  const case_t cases[] = {{0, 4096}, {16, 4096}, {4095, 4096}, {4096, 8192}, {100000, 131072}, {1000000, 1048576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_sent);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    watched_local_stream_t stream(std::move(pair.near));
    // Announces 64 MiB but sends only body_sent bytes of it, so the receive stays open and the
    // buffer can be looked at midway.
    const std::string bytes = frame_header(max_size) + pattern(c.body_sent);
    boost::asio::async_write(pair.far, boost::asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
    bool called = false;
    stream.receive([&](std::exception_ptr, const_buffer) { called = true; });
    // run() would not return here, since the receive goes on waiting for the rest of its body.
    vx::test::run_ready(io);
    EXPECT_FALSE(called);
    EXPECT_EQ(stream.read_buffer_size(), c.largest_buffer);
    // The first read takes the first buffer; each growth after it doubles.
    for (const auto& [from, to] : stream.growths)
      EXPECT_EQ(to, from == 0 ? local_stream_t::initial_read_buffer_size : 2 * from);
  }
}

// A stream that gives its buffers back when idle holds no read buffer
// between messages; a body is read into a buffer of the first size, or as
// large as what has arrived of a longer one (a short one with the frames
// that came with it, read ahead), and a body under way holds the buffer it
// is read into. Every byte of it is seen growing.
TEST(length_prefixed_message_stream, a_stream_that_gives_back_holds_no_buffer_between_messages) {
  struct case_t {
    const char* what;
    std::string bytes;
    // The buffer size seen inside each message's handler, in order; after is the size once all the
    // bytes are used up.
    std::vector<std::size_t> during;
    std::size_t after;
  };
  constexpr std::size_t first = local_stream_t::initial_read_buffer_size;
  // An empty message needs no buffer at all. Of two short messages the second came in with the
  // first and is served from the same buffer. In the last case the buffer is made for the 10000
  // bytes that have arrived; they fill it, and it doubles to 20000.
  const case_t cases[] = {
      {"an empty message", frame(""), {0}, 0},
      {"a small message", frame(pattern(16)), {first}, 0},
      {"a body past the first size", frame(pattern(5000)), {5000}, 0},
      {"a large body", frame(pattern(100000)), {100000}, 0},
      {"short messages read ahead", frame(pattern(100)) + frame(pattern(300)), {first, first}, 0},
      {"a long body read alone", frame(pattern(5000)) + frame(pattern(300)), {5000, first}, 0},
      {"a header alone", frame_header(100000), {}, first},
      // Full, it doubles for the next read: at most twice what has arrived.
      {"a body under way", frame_header(100000) + pattern(10000), {}, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    watched_local_stream_t stream(std::move(pair.near));
    stream.give_back_when_idle();
    pair.write_far(c.bytes);
    std::vector<std::size_t> during;
    // A std::function because a lambda cannot name itself. The handlers refer to it, so it has to
    // outlive them.
    std::function<void()> next = [&] {
      stream.receive([&](std::exception_ptr error, const_buffer) {
        ASSERT_FALSE(error) << describe(error);
        // Measured inside the handler, while the message still holds its buffer.
        during.push_back(stream.read_buffer_size());
        next();
      });
    };
    next();
    vx::test::run_ready(io);
    EXPECT_EQ(during, c.during);
    EXPECT_EQ(stream.read_buffer_size(), c.after);
    // held is built only from the growths and releases the stream reported, so this equality means
    // that no change of the buffer went unreported.
    EXPECT_EQ(stream.held, static_cast<std::ptrdiff_t>(c.after));
  }
}

// A message past the stream's limit is refused on its length alone: its
// body is never read into the buffer, and the socket is closed with it.
TEST(length_prefixed_message_stream, a_message_past_the_limit_is_refused_when_its_length_arrives) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  watched_local_stream_t stream(std::move(pair.near));
  stream.set_message_limit(10000);
  // The first body is exactly as long as the limit. The second is announced one byte longer, with
  // a part of it already sent, so there would be something to read if the length alone did not end
  // it.
  pair.write_far(frame(pattern(10000)) + frame_header(10001) + pattern(5000));
  outcome_t out;
  receive_all(stream, out);
  vx::test::run_ready(io);
  ASSERT_EQ(out.messages.size(), 1u) << "the limit itself is taken";
  EXPECT_EQ(out.end, "Received message of 10001 bytes is larger than the 10000 this stream takes");
  // The growths are 0 to 4096, 4096 to 8192 and 8192 to 10000: the last doubling is cut to the
  // size of the message. A fourth would mean that the refused message got room.
  EXPECT_EQ(stream.growths.size(), 3u)
      << "the first buffer, to 8192 and to 10000 for the first message, nothing for the second";
  EXPECT_EQ(out.failures_with_data, 0);
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  // The stream object still exists here, so the far end can see the connection end only because
  // the refusal itself closed the socket.
  pair.far.read_some(boost::asio::buffer(&byte, 1), ec);
  // Closed with the rest of the message unread: the peer sees a reset.
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST(length_prefixed_message_stream, a_refused_growth_fails_the_receive) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  watched_local_stream_t stream(std::move(pair.near));
  // Lets the buffer reach 8192 and refuses to go beyond, naming how much more was asked for. The
  // third message finds a buffer of 8000 and asks to double it, so 16000 - 8000 puts 8000 into the
  // text.
  stream.on_growth = [](std::size_t from, std::size_t to) {
    return to > 8192 ? std::make_exception_ptr(std::runtime_error("no room for " + std::to_string(to - from)))
                     : std::exception_ptr();
  };
  const std::string body = pattern(20000);
  pair.write_far(frame("small") + frame(pattern(8000)) + frame(body));
  outcome_t out;
  receive_all(stream, out);
  vx::test::run_ready(io);
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[1], pattern(8000));
  // 4096 grew to the 8000 of the second message, and may not double again.
  EXPECT_EQ(out.end, "no room for 8000");
  EXPECT_EQ(out.failures_with_data, 0);
  // A refused growth leaves the buffer at the size it had.
  EXPECT_EQ(stream.read_buffer_size(), 8000u);
}

// Whatever a message under way held of a shared allowance goes back, however
// far it got before the read failed, at the next receive.
TEST(length_prefixed_message_stream, a_failed_read_gives_back_what_its_message_held) {
  constexpr std::size_t announced = 300000;
  // Reaches from a bare header to one byte short of the whole body, with places on both sides of
  // 65536, the size beyond which a message begins to draw on the allowance.
  const std::size_t sent_before_the_end[] = {0, 100, 5000, 65536 + 1000, 65536 + 50000, announced - 1};
  for (const std::size_t sent : sent_before_the_end) {
    SCOPED_TRACE(sent);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    // 1 MiB is room enough for the whole announced body, so these reads fail by end of file and
    // not for want of allowance.
    auto allowance = std::make_shared<vx::io::read_allowance_t>(1 << 20);
    {
      // Lives in a block of its own, so that taken() is checked once while the stream exists and
      // once after it is gone.
      vx::io::local_client_stream_t stream(std::move(pair.near));
      stream.set_read_allowance(allowance, vx::share::party_t::uid(0));
      const std::string bytes = frame_header(announced) + pattern(sent);
      boost::asio::async_write(pair.far, boost::asio::buffer(bytes), [&](boost::system::error_code, std::size_t) {
        // Shut down only when the write is done, so all that was sent comes ahead of the end of
        // file.
        pair.shutdown_far();
      });
      std::vector<std::string> ends;
      const auto record = [&](std::exception_ptr error, const_buffer) { ends.push_back(describe(error)); };
      stream.receive(record);
      io.run();
      ASSERT_EQ(ends, std::vector<std::string>{"eof"});
      // Given back as the next receive starts, before it reads anything.
      stream.receive(record);
      EXPECT_EQ(allowance->taken(), 0u);
    }
    EXPECT_EQ(allowance->taken(), 0u);
  }
}

// A stream that bounds its reads keeps at most read_buffer_keep bytes between
// messages; a steady flow of messages within it reads into one buffer.
TEST(length_prefixed_message_stream, a_bounded_stream_returns_to_its_kept_buffer_after_a_large_message) {
  struct case_t {
    const char* bound;
    std::size_t large;
  };
  // Under the allowance the large message is 1 MiB, no more than the allowance itself has; under
  // the read policy it is the largest a frame can carry.
  const case_t cases[] = {{"read policy", max_size}, {"allowance", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto allowance = std::make_shared<vx::io::read_allowance_t>(1 << 20);
    // Goes through std::string to compare the text; comparing the two C strings directly would
    // compare addresses.
    const bool with_allowance = std::string(c.bound) == "allowance";
    std::unique_ptr<vx::io::message_stream_t> owned;
    // Stays null in the allowance case, where no growth is recorded. owned keeps the stream alive
    // in both cases.
    watched_local_stream_t* watched = nullptr;
    if (with_allowance) {
      auto local = std::make_unique<vx::io::local_client_stream_t>(std::move(pair.near));
      local->set_read_allowance(allowance, vx::share::party_t::uid(0));
      owned = std::move(local);
    } else {
      auto watching = std::make_unique<watched_local_stream_t>(std::move(pair.near));
      watched = watching.get();
      owned = std::move(watching);
    }
    // The cast is unchecked, so whatever is put into owned above has to be a local_stream_t.
    auto& stream = static_cast<local_stream_t&>(*owned);
    // Just over half of the 65536 that are kept: each chunk fits into the kept buffer alone, but
    // two of them, 65600 bytes, do not fit side by side.
    const std::string chunk = pattern(32800);
    const std::string large = pattern(c.large);
    const std::string bytes = frame(chunk) + frame(large) + frame(chunk) + frame(chunk);
    boost::asio::async_write(pair.far, boost::asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
    outcome_t out;
    std::vector<std::size_t> sizes;
    std::vector<const void*> buffers;
    std::function<void()> next = [&] {
      stream.receive([&](std::exception_ptr error, const_buffer message) {
        if (error) {
          out.end = describe(error);
          return;
        }
        sizes.push_back(stream.read_buffer_size());
        buffers.push_back(message.data());
        out.messages.emplace_back(static_cast<const char*>(message.data()), message.size());
        // No fifth receive is started. The far end stays open, so that receive would wait without
        // end and run() would not return.
        if (out.messages.size() < 4) next();
      });
    };
    next();
    io.run();
    ASSERT_EQ(out.messages.size(), 4u) << out.end;
    EXPECT_TRUE(out.messages[1] == large);
    EXPECT_EQ(out.messages[3], chunk);
    // The first two messages each get a buffer of their exact size. After the large one the stream
    // falls back to the kept 65536 and stays there, though the chunks need only 32800.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32800, c.large, 65536, 65536}));
    EXPECT_EQ(buffers[2], buffers[3]) << "no new buffer for a message within the kept size";
    EXPECT_EQ(allowance->taken(), 0u);
    if (watched != nullptr) {
      EXPECT_EQ(watched->held, static_cast<std::ptrdiff_t>(vx::io::read_buffer_keep)) << "every growth is seen";
    }
  }
}

TEST(length_prefixed_message_stream, send_writes_every_frame_in_one_gathering_write) {
  struct case_t {
    std::vector<std::string> bodies;
    // The number of buffers in each write on the socket; left empty where it is not checked. Three
    // messages make 6, a header and a body for each, all in one write.
    std::vector<std::size_t> buffer_counts;
  };
  const case_t cases[] = {
      {{"first", "second", "third"}, {6}},
      {{pattern(70000)}, {}},  // bigger than the socket buffer: the write continues
      {{}, {}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    auto stream = std::make_unique<faulty_stream_t>(vx::test::faulty_socket_t(std::move(pair.near), plan));
    std::list<const_buffer> buffers;
    std::string expected;
    for (const auto& body : c.bodies) {
      // Refers to the body without copying it, so the string has to stay in place until the
      // handler has run.
      buffers.push_back(boost::asio::buffer(body));
      expected += frame(body);
    }
    int calls = 0;
    stream->send(buffers, [&](std::exception_ptr error) {
      EXPECT_FALSE(error);
      ++calls;
    });
    EXPECT_EQ(calls, 0) << "completed inside send";
    // Reads the far end while the loop runs, because 70000 bytes may not go through otherwise.
    // Waiting for the handler also covers the empty list, which still has to call it once while
    // nothing is written.
    const std::string received = pair.run_reading_far([&] { return calls > 0; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, expected);
    if (!c.buffer_counts.empty()) {
      EXPECT_EQ(plan->write_buffer_counts, c.buffer_counts);
    }
  }
}

TEST(length_prefixed_message_stream, send_survives_writes_cut_anywhere) {
  // Sizes around the 4-byte header: writes of 3 cut the first header, writes of 4 end just behind
  // it, and writes of 5 take one byte of the body along.
  for (const std::size_t piece : {1, 3, 4, 5, 7}) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    plan->write_sizes = {piece};
    faulty_stream_t stream(vx::test::faulty_socket_t(std::move(pair.near), plan));
    // The empty body in the middle is a frame of a header alone, so a write that goes on after a
    // cut also has to get past a buffer of length zero.
    const std::string a = "alpha", b = "", c = pattern(300);
    int calls = 0;
    stream.send({boost::asio::buffer(a), boost::asio::buffer(b), boost::asio::buffer(c)},
                [&](std::exception_ptr error) {
                  EXPECT_FALSE(error);
                  ++calls;
                });
    const std::string received = pair.run_reading_far([&] { return calls > 0; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, frame(a) + frame(b) + frame(c)) << piece;
  }
}

TEST(length_prefixed_message_stream, send_refuses_messages_over_the_limit_and_writes_nothing) {
  // Never read: the stream must refuse before it touches the bytes.
  static const char tiny[1] = {0};
  const std::string good = "fine";
  struct case_t {
    std::vector<std::size_t> sizes;  // 0 stands for `good`
    std::string error;
  };
  const case_t cases[] = {
      {{max_size + 1}, "Message size is too big to send: 67108865"},
      {{0, max_size + 1}, "Message size is too big to send: 67108865"},
      // Cut to 32 bits this would announce 1 byte.
      {{0x100000001}, "Message size is too big to send: 4294967297"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    auto stream = std::make_unique<faulty_stream_t>(vx::test::faulty_socket_t(std::move(pair.near), plan));
    std::list<const_buffer> buffers;
    for (std::size_t size : c.sizes) {
      buffers.push_back(size == 0 ? boost::asio::buffer(good) : const_buffer(tiny, size));
    }
    std::vector<std::string> results;
    stream->send(buffers, [&](std::exception_ptr error) { results.push_back(error ? describe(error) : "ok"); });
    // A refusal also reaches the handler from the loop and not from inside send, so a caller meets
    // one order of events whether or not its messages are accepted.
    EXPECT_TRUE(results.empty());
    io.run();
    EXPECT_EQ(results, std::vector<std::string>{c.error});
    // In the second case the valid message stands first and is held back as well: every size is
    // checked before the first write.
    EXPECT_EQ(plan->writes, 0u);
    // Destroying the stream closes the near end, without which reading up to the end of file would
    // not finish.
    stream.reset();
    EXPECT_EQ(pair.read_far_until_eof(), "");
  }
}

TEST(length_prefixed_message_stream, largest_message_is_sent) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  local_stream_t stream(std::move(pair.near));
  const std::string body = pattern(max_size);
  // Holds the 4 header bytes and the body. async_read succeeds only when this is full, so read
  // tells that the whole frame came through.
  std::string received(4 + max_size, '\0');
  bool read = false, sent = false;
  boost::asio::async_read(pair.far, boost::asio::buffer(received),
                          [&](boost::system::error_code ec, std::size_t) { read = !ec; });
  stream.send({boost::asio::buffer(body)}, [&](std::exception_ptr error) { sent = !error; });
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(read);
  EXPECT_EQ(received.substr(0, 4), frame_header(max_size));
  // Compares in place from offset 4, which avoids another copy of the body, and a plain truth
  // value keeps a mismatch from printing it.
  EXPECT_TRUE(received.compare(4, std::string::npos, body) == 0);
}

// Fails each operation of a receive-receive-send scenario in turn, with reads
// one byte at a time: every handler is still called exactly once, and the
// failure reaches the one whose operation failed.
TEST(length_prefixed_message_stream, nth_operation_failure_reaches_its_handler_once) {
  // Ends at the first n that no operation reached. That last run is the one in which everything
  // has to succeed.
  for (std::size_t n = 0;; ++n) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    // Small pieces make many operations to fail: the two frames have 4 + 3 bytes each, so the
    // receives alone take at least 14 reads.
    plan->read_sizes = {1};
    plan->write_sizes = {2};
    plan->fail_at = n;
    faulty_stream_t stream(vx::test::faulty_socket_t(std::move(pair.near), plan));
    pair.write_far(frame("one") + frame("two"));
    int receives = 0, sends = 0, resets = 0;
    std::vector<std::string> messages;
    std::function<void()> next = [&] {
      stream.receive([&](std::exception_ptr error, const_buffer message) {
        ++receives;
        if (error) {
          // Adds 1 only for the planned error. A failure of another kind would leave resets at 0
          // and fail the check at the end of the loop.
          resets += describe(error) == "system: " + boost::asio::error::make_error_code(boost::asio::error::connection_reset).message();
          return;
        }
        messages.emplace_back(static_cast<const char*>(message.data()), message.size());
        if (messages.size() < 2) next();
      });
    };
    next();
    const std::string out = "out";
    stream.send({boost::asio::buffer(out)}, [&](std::exception_ptr error) {
      ++sends;
      if (error) ++resets;
    });
    io.run();
    EXPECT_EQ(sends, 1) << n;
    // A failed receive is one call more than the messages that came before it: if the second frame
    // fails, messages is 1 and receives 2. When the send was the one to fail, or nothing did, both
    // messages arrive in 2 calls.
    EXPECT_EQ(receives, resets > 0 && messages.size() < 2 ? static_cast<int>(messages.size()) + 1 : 2) << n;
    if (!plan->failed) {
      EXPECT_EQ(messages, (std::vector<std::string>{"one", "two"}));
      EXPECT_EQ(resets, 0);
      EXPECT_EQ(pair.read_far_available(), frame(out));
      // Shows that the plan was really applied: failures that never struck would end the loop at n
      // = 0.
      EXPECT_GT(n, 10u);
      break;
    }
    EXPECT_EQ(resets, 1) << n;
  }
}

TEST(length_prefixed_message_stream, destruction_with_operations_pending_calls_no_handler) {
  enum class stage_t { waiting_for_header, inside_header, inside_body };
  for (const auto stage : {stage_t::waiting_for_header, stage_t::inside_header, stage_t::inside_body}) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto stream = std::make_unique<local_stream_t>(std::move(pair.near));
    int calls = 0;
    stream->receive([&](std::exception_ptr, const_buffer) { ++calls; });
    // Far never reads, so a write larger than the socket buffers stays pending.
    const std::string big = pattern(8 << 20);
    stream->send({boost::asio::buffer(big)}, [&](std::exception_ptr) { ++calls; });
    if (stage == stage_t::inside_header) pair.write_far("\x05\x00");
    if (stage == stage_t::inside_body) pair.write_far(frame_header(5) + "ab");
    // Runs only what is ready and does not wait, so both the receive and the write are left under
    // way when the stream is destroyed.
    io.poll();
    stream.reset();
    io.restart();
    // Lets the operations that the destruction cut off come to their end; none of them may reach a
    // handler.
    io.run();
    EXPECT_EQ(calls, 0);
  }
}

TEST(length_prefixed_message_stream, handler_may_destroy_the_stream) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  auto stream = std::make_unique<local_stream_t>(std::move(pair.near));
  std::string got;
  // Larger than the socket buffers, so it is still being written when the stream goes.
  const std::string out = pattern(8 << 20);
  stream->send({boost::asio::buffer(out)}, [&](std::exception_ptr) { ADD_FAILURE() << "send outlived the stream"; });
  stream->receive([&](std::exception_ptr error, const_buffer message) {
    ASSERT_FALSE(error);
    // Has to come before the reset, because the bytes lie in the stream's own buffer and go with
    // it.
    got.assign(static_cast<const char*>(message.data()), message.size());
    stream.reset();
  });
  pair.write_far(frame("bye"));
  io.run();
  EXPECT_EQ(got, "bye");
  EXPECT_FALSE(stream);
}

// Destroying the stream inside one handler while a step of its other operation
// has completed and waits in the loop's queue: that step must not touch the
// stream.
TEST(length_prefixed_message_stream, handler_may_destroy_the_stream_while_the_other_operation_has_a_step_queued) {
  for (const bool destroy_in_receive : {true, false}) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    // At one byte a step both directions need many steps, so when one of them finishes the other
    // still has steps to come.
    plan->read_sizes = {1};
    plan->write_sizes = {1};
    auto stream = std::make_unique<faulty_stream_t>(vx::test::faulty_socket_t(std::move(pair.near), plan));
    const std::string out = pattern(100);
    int calls = 0;
    stream->send({boost::asio::buffer(out)}, [&](std::exception_ptr) {
      ++calls;
      if (!destroy_in_receive) stream.reset();
    });
    stream->receive([&](std::exception_ptr, const_buffer) {
      ++calls;
      if (destroy_in_receive) stream.reset();
    });
    // In the first run the receive needs 5 bytes against the 104 being sent, so it finishes first.
    // In the second both are 104 bytes long, and the send, which was started first, is the one to
    // finish and destroy the stream.
    pair.write_far(destroy_in_receive ? frame("x") : frame(pattern(100)));
    io.run();
    // Only the handler that destroyed the stream was called; the other operation ended in silence.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(stream);
  }
}

// Frames that arrive together are read together and handed over in one
// turn, as long as each handler starts the next receive; past
// max_ready_per_turn the rest waits for a later turn.
TEST(length_prefixed_message_stream, frames_that_arrive_together_take_one_read_and_one_turn_each_handful) {
  constexpr std::size_t cap = faulty_stream_t::max_ready_per_turn;
  struct case_t {
    std::size_t frames;
    std::vector<std::size_t> per_turn;
  };
  // Up to cap frames come in a single turn. One more makes a second turn with 1 message, and 2 *
  // cap + 3 are handed over as cap, cap and 3.
  const case_t cases[] = {{1, {1}}, {5, {5}}, {cap, {cap}}, {cap + 1, {cap, 1}}, {2 * cap + 3, {cap, cap, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto plan = std::make_shared<vx::test::fault_plan_t>();
    faulty_stream_t stream(vx::test::faulty_socket_t(std::move(pair.near), plan));
    std::string bytes;
    for (std::size_t i = 0; i < c.frames; ++i) bytes += frame("m" + std::to_string(i));
    pair.write_far(bytes);
    outcome_t out;
    receive_all(stream, out);
    std::vector<std::size_t> per_turn;
    std::size_t before = 0;
    while (out.messages.size() < c.frames) {
      ASSERT_EQ(io.run_one(), 1u);
      // A turn that delivers nothing leaves no entry, so only the sizes of the handfuls are
      // compared.
      if (out.messages.size() != before) per_turn.push_back(out.messages.size() - before);
      before = out.messages.size();
    }
    EXPECT_EQ(per_turn, c.per_turn);
    for (std::size_t i = 0; i < c.frames; ++i) EXPECT_EQ(out.messages[i], "m" + std::to_string(i));
    vx::test::run_ready(io);
    EXPECT_EQ(plan->reads, 2u) << "one read brought them all; the second waits for more";
  }
}

// A receive started outside any handler never completes inside the call,
// even with its frame read already, and takes that frame without a read.
TEST(length_prefixed_message_stream, a_receive_started_later_takes_a_frame_read_ahead_in_a_later_turn) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  auto plan = std::make_shared<vx::test::fault_plan_t>();
  faulty_stream_t stream(vx::test::faulty_socket_t(std::move(pair.near), plan));
  pair.write_far(frame("first") + frame("second"));
  std::vector<std::string> got;
  const auto record = [&](std::exception_ptr error, const_buffer message) {
    ASSERT_FALSE(error);
    got.emplace_back(static_cast<const char*>(message.data()), message.size());
  };
  // record starts no further receive, so the second frame, which was read along with the first,
  // stays in the stream's buffer and run() can return.
  stream.receive(record);
  io.run();
  ASSERT_EQ(got, std::vector<std::string>{"first"});
  EXPECT_TRUE(stream.message_at_hand());
  // Noted before the second receive, so that the check below can show it took its frame without
  // going to the socket.
  const std::size_t reads = plan->reads;
  stream.receive(record);
  EXPECT_EQ(got.size(), 1u) << "completed inside receive";
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(plan->reads, reads);
  EXPECT_FALSE(stream.message_at_hand());
}

// Only a whole frame is at hand: its header and every byte of its body.
TEST(length_prefixed_message_stream, a_frame_is_at_hand_only_when_whole) {
  const std::string next = frame("abcdef");
  // Goes from no byte of the second frame, through a cut header, a bare header and a cut body, up
  // to all 10 bytes. Only the last step makes a whole frame.
  for (std::size_t part = 0; part <= next.size(); ++part) {
    SCOPED_TRACE(part);
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    local_stream_t stream(std::move(pair.near));
    pair.write_far(frame("x") + next.substr(0, part));
    bool at_hand = false;
    stream.receive([&](std::exception_ptr error, const_buffer) {
      ASSERT_FALSE(error);
      at_hand = stream.message_at_hand();
    });
    // One turn is enough: it reads what was written and calls the handler for the first message.
    io.run_one();
    EXPECT_EQ(at_hand, part == next.size());
  }
}

// Frames of every size, read in pieces of every kind, the next receive
// started inside the handler or in a later turn, by a stream that keeps its
// buffer, one that bounds it or one that gives it back when idle: every
// message comes whole and in order, and every byte of the buffer the
// stream ends with has been seen growing.
TEST(length_prefixed_message_stream, frames_read_ahead_come_whole_however_they_are_cut_and_received) {
  // Sizes close to the edges: with its header a body of 4092 fills the first buffer of 4096
  // exactly, and 4095 to 4097 do so for the body alone. 70000 is more than a bounded stream keeps
  // between messages, and 65536 is just that much.
  const std::vector<std::size_t> sizes = {0, 1, 3, 4, 5, 100, 4091, 4092, 4095, 4096, 4097, 5000, 70000, 2, 0, 65536};
  std::string bytes;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Takes sizes[i] bytes starting i bytes into the pattern, so bodies of similar size begin
    // differently and a message delivered in place of its neighbour is noticed.
    bodies.push_back(pattern(sizes[i] + i).substr(i));
    bytes += frame(bodies.back());
  }
  enum class buffer_t { kept, bounded, given_back };
  // An empty plan leaves the reads uncut. Short pieces such as 3 and 7 split headers at shifting
  // places, while 4096 and 4099 end a read at the first buffer size or a little past it.
  const std::vector<std::vector<std::size_t>> read_plans = {{}, {1}, {3}, {7}, {4096}, {5, 4100, 2, 65536}, {4099}};
  for (const auto& reads : read_plans) {
    for (const bool inside : {true, false}) {
      for (const buffer_t buffer : {buffer_t::kept, buffer_t::bounded, buffer_t::given_back}) {
        SCOPED_TRACE(::testing::Message() << "reads " << (reads.empty() ? 0 : reads.front()) << (inside ? " inside" : " later")
                                          << " buffer " << static_cast<int>(buffer));
        boost::asio::io_context io;
        vx::test::socket_pair_t pair(io);
        auto plan = std::make_shared<vx::test::fault_plan_t>();
        plan->read_sizes = reads;
        std::unique_ptr<faulty_stream_t> owned;
        watched_stream_t<vx::test::faulty_socket_t>* watched = nullptr;
        if (buffer == buffer_t::kept) {
          owned = std::make_unique<faulty_stream_t>(vx::test::faulty_socket_t(std::move(pair.near), plan));
        } else {
          auto watching = std::make_unique<watched_stream_t<vx::test::faulty_socket_t>>(
              vx::test::faulty_socket_t(std::move(pair.near), plan));
          watched = watching.get();
          owned = std::move(watching);
        }
        faulty_stream_t& stream = *owned;
        // Giving back is switched on top of the bounded stream, so both of those kinds are watched
        // and share the checks on held.
        if (buffer == buffer_t::given_back) stream.give_back_when_idle();
        outcome_t out;
        std::function<void()> next = [&] {
          stream.receive([&](std::exception_ptr error, const_buffer message) {
            if (error) {
              out.end = describe(error);
              return;
            }
            out.messages.emplace_back(static_cast<const char*>(message.data()), message.size());
            // The plain stream is left out because its buffer stays as large as its largest
            // message so far. For the others a message within the kept size must not find a larger
            // buffer left over from an earlier one.
            if (buffer != buffer_t::kept && message.size() <= vx::io::read_buffer_keep) {
              EXPECT_LE(stream.read_buffer_size(), std::max(vx::io::read_buffer_keep, message.size()));
            }
            if (inside) return next();
            // Posting makes the next receive start outside any handler of the stream, so a frame
            // that was read ahead has to be handed over in a later turn.
            boost::asio::post(io, next);
          });
        };
        next();
        boost::asio::async_write(pair.far, boost::asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
          ASSERT_FALSE(ec);
          // Comes only after the last byte was accepted, so the end of file cannot overtake a
          // message.
          pair.shutdown_far();
        });
        io.run();
        EXPECT_TRUE(out.messages == bodies);
        EXPECT_EQ(out.end, "eof");
        if (watched != nullptr) {
          EXPECT_EQ(watched->held, static_cast<std::ptrdiff_t>(stream.read_buffer_size()));
          EXPECT_LE(stream.read_buffer_size(), vx::io::read_buffer_keep);
        }
      }
    }
  }
}

// A handler may destroy the stream while frames it has read wait: nothing
// more is called, and the rest is never read.
TEST(length_prefixed_message_stream, a_handler_may_destroy_the_stream_with_frames_at_hand) {
  // The number of messages taken before the one whose handler destroys the stream: with 0 five
  // frames are still waiting, with 4 only one.
  for (const std::size_t destroy_at : {0, 1, 4}) {
    boost::asio::io_context io;
    vx::test::socket_pair_t pair(io);
    auto stream = std::make_unique<local_stream_t>(std::move(pair.near));
    pair.write_far(frame("a") + frame("b") + frame("c") + frame("d") + frame("e") + frame("f"));
    std::vector<std::string> got;
    std::function<void()> next = [&] {
      stream->receive([&](std::exception_ptr error, const_buffer message) {
        ASSERT_FALSE(error);
        got.emplace_back(static_cast<const char*>(message.data()), message.size());
        // Must return here, since next() would call receive through a pointer that is now null.
        if (got.size() == destroy_at + 1) return stream.reset();
        next();
      });
    };
    next();
    io.run();
    EXPECT_EQ(got.size(), destroy_at + 1);
    EXPECT_FALSE(stream);
  }
}

// A message the peer has begun to send is bytes of its own at hand: the
// stream is not between messages then, though no receive has begun it.
class probe_stream_t : public vx::io::local_client_stream_t {
public:
  using local_client_stream_t::local_client_stream_t;
  using local_client_stream_t::abort_read;
  using local_client_stream_t::between_messages;
};

TEST(length_prefixed_message_stream, a_stream_with_part_of_a_frame_at_hand_is_not_between_messages) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  probe_stream_t stream(std::move(pair.near));
  // The whole first frame, then 6 bytes of a second one: its header, which announces 10 bytes, and
  // 2 of those.
  pair.write_far(frame("one") + frame_header(10) + "ab");
  bool between = true;
  stream.receive([&](std::exception_ptr error, const_buffer) {
    ASSERT_FALSE(error);
    // Started later, outside this handler.
    boost::asio::post(io, [&] {
      stream.receive([](std::exception_ptr, const_buffer) {});
      // Asked right after the receive was started and before the loop could advance it, so the 6
      // bytes at hand alone have to make the answer false.
      between = stream.between_messages();
    });
  });
  // The first turn delivers the message and the second runs the handler posted from it.
  io.run_one();
  io.run_one();
  EXPECT_FALSE(between);
  vx::test::run_ready(io);
  EXPECT_FALSE(stream.between_messages());
  // The 8 bytes still missing from the announced 10, so the open receive can finish.
  pair.write_far(std::string(8, 'c'));
  vx::test::run_ready(io);
}

// Closing a stream under a receive that is about to take a frame read ahead
// ends that receive with the reason, not with the frame.
TEST(length_prefixed_message_stream, an_abort_before_a_frame_at_hand_is_taken_ends_the_receive_with_it) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  probe_stream_t stream(std::move(pair.near));
  pair.write_far(frame("one") + frame("two"));
  std::vector<std::string> got;
  const auto record = [&](std::exception_ptr error, const_buffer message) {
    got.push_back(error ? describe(error) : std::string(static_cast<const char*>(message.data()), message.size()));
  };
  stream.receive(record);
  // Reads both frames but delivers only the first, because record does not ask for more; the
  // second is at hand from here on.
  io.run();
  stream.receive(record);
  // Falls between the start of the receive and the turn that would hand over the frame. The reason
  // given here has to reach the handler in place of that frame.
  stream.abort_read(std::make_exception_ptr(std::runtime_error("closed for another")));
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "closed for another"}));
}

// What a local client's frames read ahead hold of the read allowance: only
// what a message beyond the kept buffer holds, and all of it back once done.
TEST(length_prefixed_message_stream, frames_read_ahead_take_from_the_allowance_only_for_a_large_message) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  auto allowance = std::make_shared<vx::io::read_allowance_t>(1 << 20);
  vx::io::local_client_stream_t stream(std::move(pair.near));
  stream.set_read_allowance(allowance, vx::share::party_t::uid(7));
  const std::string large = pattern(300000);
  const std::string bytes = frame("small") + frame(large) + frame("after") + frame("last");
  boost::asio::async_write(pair.far, boost::asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
  std::vector<std::size_t> taken;
  std::vector<std::string> got;
  std::function<void()> next = [&] {
    stream.receive([&](std::exception_ptr error, const_buffer message) {
      ASSERT_FALSE(error) << describe(error);
      got.emplace_back(static_cast<const char*>(message.data()), message.size());
      // Read inside the handler, while the message still holds its share of the allowance.
      taken.push_back(allowance->taken());
      if (got.size() < 4) next();
    });
  };
  next();
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[1] == large);
  // Only the large message goes past the kept 65536 bytes, and it holds the difference, 300000 -
  // 65536 = 234464. The 0 that follows shows that all of it was back when the next message came.
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 300000 - vx::io::read_buffer_keep, 0, 0}));
  EXPECT_EQ(got[2], "after");
  EXPECT_EQ(got[3], "last");
}

TEST(length_prefixed_message_stream, made_for_a_local_socket) {
  boost::asio::io_context io;
  vx::test::socket_pair_t pair(io);
  // Held through the interface, so the test relies on nothing but what each message_stream_t
  // offers.
  std::unique_ptr<vx::io::message_stream_t> stream = vx::io::make_length_prefixed_stream(std::move(pair.near));
  EXPECT_TRUE(stream->get_executor() == boost::asio::any_io_executor(io.get_executor()));
  std::string got;
  stream->receive([&](std::exception_ptr error, const_buffer message) {
    ASSERT_FALSE(error);
    got.assign(static_cast<const char*>(message.data()), message.size());
  });
  const std::string out = "pong";
  bool sent = false;
  // Started while the receive is still waiting: the two directions are under way on one socket at
  // the same time.
  stream->send({boost::asio::buffer(out)}, [&](std::exception_ptr error) { sent = !error; });
  pair.write_far(frame("ping"));
  io.run();
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(sent);
  EXPECT_EQ(pair.read_far_available(), frame("pong"));
}

}  // namespace
