// The framing of a link channel: the length-prefixed stream over the proxy
// socket, over a scripted SSH channel.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "ssh/error.hpp"
#include "support/socket_pair.hpp"  // tests/support: frame, frame_header
#include "vx/link/fake_channel.hpp"  // tests/vx/link
#include "vx/link/link.hpp"

namespace vx::link::test {
namespace {

using stream_t = link_t::stream_t;

// What one receive loop saw. `ended` is kept apart from `error` so that a test can tell a receive
// still pending from one that failed.
struct proxy_received_t {
  std::vector<std::string> messages;
  std::exception_ptr error;
  bool ended = false;
};

class link_proxy_socket_test : public ::testing::Test {
protected:
  // The channel takes the script current at the time of the call, so a test that replaces `script`
  // must do so before this. Both sides share the script, which lets the test feed and inspect it
  // while the stream owns the channel. No end listener is passed here, so the channel's end
  // arrives as the error of a receive.
  std::unique_ptr<stream_t> make_stream() {
    return std::make_unique<stream_t>(link_t::proxy_socket_t(std::make_unique<fake_channel_t>(io, script)));
  }

  // Receives until the stream fails.
  void receive_all(stream_t& stream, proxy_received_t& out) {
    // The handler holds references to the stream and to `out`, so both must stay alive while io
    // runs. It copies the message before it asks for the next one.
    stream.receive([this, &stream, &out](std::exception_ptr error, boost::asio::const_buffer message) {
      if (error) {
        out.error = error;
        out.ended = true;
        return;
      }
      out.messages.emplace_back(static_cast<const char*>(message.data()), message.size());
      // A receive delivers one message, so the handler starts the next one itself; the chain stops
      // at the first error.
      receive_all(stream, out);
    });
  }

  void run() {
    // An io_context that has run out of work stays stopped, and a second run() would return at
    // once without the restart.
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  std::shared_ptr<fake_channel_t::script_t> script = std::make_shared<fake_channel_t::script_t>();
};

// Needs a non-null error: rethrowing a null exception_ptr is undefined. Callers check that the
// stream ended first.
std::string text_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// No error and an error of another type both give the default code, so comparing with a real code
// fails for either.
boost::system::error_code code_of(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return {};
  }
}

TEST_F(link_proxy_socket_test, messages_come_whole_however_the_channel_cuts_them) {
  // Empty bodies stand first and last because a zero length must still be delivered as a message.
  // The 70000-byte body is longer than the largest piece, 65536, so it never fits in one read.
  const std::vector<std::string> bodies = {"", "a", std::string(5000, 'x'), "hello", std::string(70000, 'y'), ""};
  std::string wire;
  for (const auto& body : bodies) wire += vx::test::frame(body);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                  std::size_t{65536}}) {
    // A fresh script for each piece size, so that no bytes or end carry over from the previous
    // pass.
    script = std::make_shared<fake_channel_t::script_t>();
    script->read_sizes = {piece};
    auto stream = make_stream();
    proxy_received_t got;
    receive_all(*stream, got);
    script->push(wire);
    script->end(zt::ssh::make_error_code(zt::ssh::end_of_channel_data));
    run();
    EXPECT_EQ(got.messages, bodies) << piece;
    ASSERT_TRUE(got.ended) << piece;
    EXPECT_EQ(code_of(got.error), zt::ssh::make_error_code(zt::ssh::end_of_channel_data)) << piece;
  }
}

TEST_F(link_proxy_socket_test, the_largest_message_passes_and_one_byte_more_ends_the_stream) {
  {
    auto stream = make_stream();
    proxy_received_t got;
    receive_all(*stream, got);
    std::string body(67108864, 'm');
    // Distinct first and last bytes expose a body that is shifted or cut by one.
    body.front() = 'F';
    body.back() = 'L';
    script->push(vx::test::frame(body));
    script->end(zt::ssh::make_error_code(zt::ssh::channel_closed));
    run();
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].size(), 67108864u);
    // EXPECT_TRUE rather than EXPECT_EQ, which would print both 64 MiB strings on a mismatch.
    EXPECT_TRUE(got.messages[0] == body);
    // The buffer is exactly as large as the body, with no room added for the 4 header bytes.
    EXPECT_EQ(stream->read_buffer_size(), 67108864u);
  }
  {
    script = std::make_shared<fake_channel_t::script_t>();
    auto stream = make_stream();
    proxy_received_t got;
    receive_all(*stream, got);
    // The script has neither the full body nor an end, so the error can come from the announced
    // length alone, before the body is waited for.
    script->push(vx::test::frame_header(67108865) + "more");
    run();
    ASSERT_TRUE(got.ended);
    EXPECT_TRUE(got.messages.empty());
    EXPECT_EQ(text_of(got.error), "Received message size is too big: 67108865");
  }
}

TEST_F(link_proxy_socket_test, a_channel_that_ends_inside_a_frame_fails_the_receive) {
  const std::string frame = vx::test::frame("hello world");
  // The frame is 4 + 11 = 15 bytes. Cuts 0 to 3 end before the header is complete, 4 ends right
  // after it, and 5 to 14 end inside the body.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    script = std::make_shared<fake_channel_t::script_t>();
    auto stream = make_stream();
    proxy_received_t got;
    receive_all(*stream, got);
    script->push(frame.substr(0, cut));
    script->end(zt::ssh::make_error_code(zt::ssh::channel_closed));
    run();
    EXPECT_TRUE(got.messages.empty()) << cut;
    EXPECT_EQ(code_of(got.error), zt::ssh::make_error_code(zt::ssh::channel_closed)) << cut;
  }
}

TEST_F(link_proxy_socket_test, one_send_is_one_gather_write_in_order_however_little_the_channel_takes) {
  const std::vector<std::string> bodies = {"first", "", std::string(3000, 's'), "last"};
  std::string expected;
  for (const auto& body : bodies) expected += vx::test::frame(body);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{49152}}) {
    script = std::make_shared<fake_channel_t::script_t>();
    script->write_sizes = {piece};
    auto stream = make_stream();
    std::list<boost::asio::const_buffer> buffers;
    // The buffers point into `bodies`, which must outlive the send.
    for (const auto& body : bodies) buffers.emplace_back(body.data(), body.size());
    int calls = 0;
    std::exception_ptr error;
    stream->send(buffers, [&](std::exception_ptr e) {
      ++calls;
      error = e;
    });
    run();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(script->written, expected) << piece;
    // The first write hands over every header and body at once.
    EXPECT_EQ(script->write_buffer_counts.front(), 2 * bodies.size()) << piece;
  }
}

// However long the queue, a write hands the channel a bounded slice of it:
// what one packet can take, not the whole queue again at every packet.
TEST_F(link_proxy_socket_test, a_write_hands_the_channel_a_bounded_slice_of_a_long_queue) {
  constexpr std::size_t body_size = 10240;
  std::vector<std::string> bodies;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Neighbouring bodies get different letters, so a slice sent twice or out of order changes the
    // bytes written.
    bodies.push_back(std::string(body_size, static_cast<char>('a' + i % 26)));
    expected += vx::test::frame(bodies.back());
  }
  script->write_sizes = {49152};
  auto stream = make_stream();
  std::list<boost::asio::const_buffer> buffers;
  for (const auto& body : bodies) buffers.emplace_back(body.data(), body.size());
  int calls = 0;
  stream->send(buffers, [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ++calls;
  });
  run();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(script->written == expected);
  // Headers and bodies up to the first past the bound, and no more; a later
  // write starts with what is left of a body.
  const std::size_t most = 2 * (link_t::proxy_socket_t::max_write_bytes / (body_size + 4) + 1);
  // A frame takes 10244 bytes and two buffers. With a bound of 49152, for example, 4 whole frames
  // fit and the fifth passes it, which gives 2 * 5 = 10 buffers.
  EXPECT_EQ(script->write_buffer_counts.front(), most);
  // The one extra buffer is the rest of a body whose header has already gone: with the same bound,
  // a 1-byte rest and five more frames make 11.
  for (const std::size_t count : script->write_buffer_counts) EXPECT_LE(count, most + 1);
  // The 100 frames are 1024400 bytes, and 1024400 / 49152 rounds down to 20, so at least 21 writes
  // are needed.
  EXPECT_GT(script->write_buffer_counts.size(), expected.size() / 49152);
}

TEST_F(link_proxy_socket_test, the_nth_operation_failing_fails_only_that_operation_kind) {
  // Reads and writes counted together; every index up to the last one is hit.
  const std::string in_wire = vx::test::frame("abc") + vx::test::frame("defgh");
  // Has no end condition of its own: it stops at the first n that no operation reaches. The 16
  // incoming bytes at 2 a read and the 20 outgoing at 3 a write need at least 8 reads and 7
  // writes.
  for (std::size_t n = 0;; ++n) {
    script = std::make_shared<fake_channel_t::script_t>();
    script->read_sizes = {2};
    script->write_sizes = {3};
    script->fail_at = n;
    auto stream = make_stream();
    proxy_received_t got;
    receive_all(*stream, got);
    const std::string out = "outgoing message";
    std::exception_ptr send_error;
    bool sent = false;
    stream->send({boost::asio::buffer(out)}, [&](std::exception_ptr e) {
      sent = true;
      send_error = e;
    });
    script->push(in_wire);
    script->end(zt::ssh::make_error_code(zt::ssh::end_of_channel_data));
    run();
    // Whichever side is hit, both the send and the receive loop must finish; neither may be left
    // hanging.
    ASSERT_TRUE(sent) << n;
    ASSERT_TRUE(got.ended) << n;
    const bool failed = code_of(got.error) == boost::asio::error::connection_reset ||
                        code_of(send_error) == boost::asio::error::connection_reset;
    if (!failed) {
      // Past the last operation: everything went through.
      EXPECT_EQ(got.messages, (std::vector<std::string>{"abc", "defgh"}));
      EXPECT_FALSE(send_error);
      EXPECT_EQ(script->written, vx::test::frame(out));
      break;
    }
    ASSERT_LT(n, 100u) << "the failure never stopped hitting";
  }
}

TEST_F(link_proxy_socket_test, destroying_the_stream_with_operations_pending_calls_nobody) {
  script->hold_writes = true;
  auto stream = make_stream();
  bool called = false;
  stream->receive([&](std::exception_ptr, boost::asio::const_buffer) { called = true; });
  const std::string body = "held";
  stream->send({boost::asio::buffer(body)}, [&](std::exception_ptr) { called = true; });
  io.restart();
  // poll() runs what is ready and returns, which leaves the receive without data and the send
  // held.
  io.poll();
  stream.reset();
  EXPECT_TRUE(script->destroyed);
  // Gives handlers queued by the destruction a chance to run, so that a late call would be seen.
  run();
  EXPECT_FALSE(called);
}

// With an end listener (the link's channel entry), the channel's end goes
// to it alone: the messages before it come whole, the receive under way is
// never called, and the stream goes without posting anything.
TEST_F(link_proxy_socket_test, a_channel_end_goes_to_the_end_listener_in_place_of_the_read) {
  struct listener_t final : link_t::proxy_socket_t::end_listener_t {
    // Ends are collected in a list so that the comparison below also catches a second report.
    void on_channel_end(const boost::system::error_code& error) override { ends.push_back(error); }
    void on_channel_finished(const boost::system::error_code&) override {}
    std::vector<boost::system::error_code> ends;
  };
  struct case_t {
    const char* what;
    std::string before_end;
    std::vector<std::string> messages;
  };
  // The last case keeps 6 bytes of the frame: the 4-byte header and "he" of "hello".
  const case_t cases[] = {
      {"nothing before", "", {}},
      {"a whole message before", vx::test::frame("a"), {"a"}},
      {"part of a message before", vx::test::frame("hello").substr(0, 6), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = std::make_shared<fake_channel_t::script_t>();
    // The channel end is given a plain pointer to the listener, so the listener is declared before
    // the stream and outlives it.
    listener_t listener;
    auto stream =
        std::make_unique<stream_t>(link_t::proxy_socket_t(std::make_unique<fake_channel_t>(io, script), &listener));
    proxy_received_t got;
    receive_all(*stream, got);
    script->push(c.before_end);
    script->end(zt::ssh::make_error_code(zt::ssh::channel_closed));
    run();
    EXPECT_EQ(got.messages, c.messages);
    EXPECT_FALSE(got.ended);
    EXPECT_EQ(listener.ends, std::vector<boost::system::error_code>{zt::ssh::make_error_code(zt::ssh::channel_closed)});
    stream.reset();
    io.restart();
    // poll() returns the number of handlers it ran; 0 shows that the destruction left nothing
    // queued.
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_FALSE(got.ended);
  }
}

}  // namespace
}  // namespace vx::link::test
