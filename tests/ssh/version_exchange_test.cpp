/*
 * Checks the version line parser on its own with a table of lines, then the whole exchange over a
 * fake socket, with no network. The fixture shares state_ with that socket: feed() supplies the
 * peer's bytes, start() sets up the I/O object and the exchange, and run() drives the io_context
 * until nothing is ready. The completion writes its arguments into outcome_ and counts its calls.
 * A test that goes through several exchanges has to replace state_ and clear outcome_ before it
 * feeds the next one.
 */
#include "ssh/version_exchange.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/fake_socket.hpp"

namespace zt::ssh::transport {
namespace {

using test::fake_socket_state_t;
using test::fake_socket_t;

// The role matters only for complete lines that do not start with "SSH-": a client skips them, a
// server refuses them. Once a line has that prefix, both roles reach the same verdict.
TEST(parse_version_line, accepted_and_refused_lines) {
  struct case_t {
    std::string line;
    // False stands for input that reached the length limit without a line end. Both roles refuse
    // it, even where a client would skip the same text as a complete line.
    bool found;
    // The verdict when we are the client and the line comes from a server; the next field is the
    // reverse.
    version_line_t::verdict_t client;
    version_line_t::verdict_t server;
    std::string remote;
  } cases[] = {
      {"SSH-2.0-x\r\n", true, version_line_t::accepted, version_line_t::accepted, "SSH-2.0-x"},
      {"SSH-2.0-x\n", true, version_line_t::accepted, version_line_t::accepted, "SSH-2.0-x"},
      {"SSH-1.99-x\r\n", true, version_line_t::accepted, version_line_t::accepted, "SSH-1.99-x"},
      {"SSH-2.0-x comment here\r\n", true, version_line_t::accepted, version_line_t::accepted,
       "SSH-2.0-x comment here"},
      {"SSH-2.0-x comment-with-dashes\r\n", true, version_line_t::accepted, version_line_t::accepted,
       "SSH-2.0-x comment-with-dashes"},
      {"SSH-2.0-\r\n", true, version_line_t::accepted, version_line_t::accepted, "SSH-2.0-"},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", true, version_line_t::accepted, version_line_t::accepted,
       "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3"},
      {"SSH-2.0- x\r\n", true, version_line_t::accepted, version_line_t::accepted, "SSH-2.0- x"},
      {"SSH-1.5-x\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-2.0\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-2.0-a-b\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-2.0 -x\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH--x\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-3.0-x\r\n", true, version_line_t::refused, version_line_t::refused, ""},
      {"ssh-2.0-x\r\n", true, version_line_t::skipped, version_line_t::refused, ""},
      {"hello\r\n", true, version_line_t::skipped, version_line_t::refused, ""},
      {"SSH\n", true, version_line_t::skipped, version_line_t::refused, ""},
      {"\n", true, version_line_t::skipped, version_line_t::refused, ""},
      {std::string(255, 'x'), false, version_line_t::refused, version_line_t::refused, ""},
      {"SSH-2.0-" + std::string(247, 'x'), false, version_line_t::refused, version_line_t::refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const version_line_t client = parse_version_line(c.found, c.line, false);
    const version_line_t server = parse_version_line(c.found, c.line, true);
    EXPECT_EQ(client.verdict, c.client);
    EXPECT_EQ(server.verdict, c.server);
    // The text is filled in only for accepted lines, where it keeps the comment but loses the line
    // end.
    EXPECT_EQ(client.remote_identification, c.remote);
    EXPECT_EQ(server.remote_identification, c.remote);
  }
}

struct outcome_t {
  boost::system::error_code error;
  std::string local;
  std::string remote;
  // Zero means that the completion has not run; a count above one would show that it ran again.
  int calls = 0;
};

class version_exchange_test : public ::testing::Test {
 protected:
  // Nothing completes in here, even if the input was fed before; that takes a run(). The default
  // chunk is larger than any input in these tests.
  void start(bool is_server, std::size_t read_chunk = 100000) {
    state_->read_chunk = read_chunk;
    io_ = std::make_shared<io::buffered_io_t>(io_context_, std::make_unique<fake_socket_t>(io_context_, state_), 65536);
    exchange_ = std::make_unique<version_exchange_t>();
    exchange_->start(io_, is_server, [this](const boost::system::error_code& error, std::string local, std::string remote) {
      outcome_.error = error;
      outcome_.local = std::move(local);
      outcome_.remote = std::move(remote);
      ++outcome_.calls;
    });
  }
  // Goes to the current state_, so a new state has to be in place before the call. Feeding before
  // start() works, because the state exists without a socket.
  void feed(const std::string& bytes) { fake_socket_t::feed(io_context_, state_, bytes); }
  void run() {
    // A run() that ends for lack of work leaves the context stopped, and the next one would return
    // at once.
    io_context_.restart();
    io_context_.run();
  }

  // Declared first and so destroyed last, after the I/O object and the exchange that use it.
  boost::asio::io_context io_context_;
  // Reads left waiting hold their I/O object, as a real socket's would until
  // the io_context goes: drop them at the end.
  std::shared_ptr<fake_socket_state_t> new_state() {
    states_.push_back(std::make_shared<fake_socket_state_t>());
    return states_.back();
  }
  void TearDown() override {
    // Goes through all states, not just the current one, since the looping tests leave earlier
    // ones behind.
    for (auto& state : states_) {
      state->pending_read = nullptr;
      state->pending_write = nullptr;
    }
  }

  // Must stay above state_, whose initializer calls new_state() and appends to this vector.
  std::vector<std::shared_ptr<fake_socket_state_t>> states_;
  std::shared_ptr<fake_socket_state_t> state_ = new_state();
  std::shared_ptr<io::buffered_io_t> io_;
  std::unique_ptr<version_exchange_t> exchange_;
  outcome_t outcome_;
};

TEST_F(version_exchange_test, both_sides_send_their_line_at_once) {
  for (bool is_server : {false, true}) {
    state_ = new_state();
    outcome_ = {};
    start(is_server);
    run();
    EXPECT_EQ(state_->output, "SSH-2.0-OLMA_11.0\r\n");
    // No peer line has been fed, so our own line went out without waiting for one and the exchange
    // is still open.
    EXPECT_EQ(outcome_.calls, 0);
  }
}

TEST_F(version_exchange_test, accepted_line_completes_once_on_the_io_context) {
  // Chunks of 1 and 5 are smaller than the 28 bytes of the line; the last one exceeds it.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{100000}}) {
    state_ = new_state();
    outcome_ = {};
    feed("SSH-2.0-peer_1.0 a comment\r\n");
    start(true, chunk);
    // The whole line is available already, yet the completion must not run inside start().
    EXPECT_EQ(outcome_.calls, 0);
    run();
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.error);
    EXPECT_EQ(outcome_.local, "SSH-2.0-OLMA_11.0");
    EXPECT_EQ(outcome_.remote, "SSH-2.0-peer_1.0 a comment");
  }
}

TEST_F(version_exchange_test, client_skips_other_lines_server_refuses_them) {
  feed("hello\r\nwelcome to\r\nSSH-2.0-x\r\n");
  start(false, 3);
  run();
  EXPECT_FALSE(outcome_.error);
  EXPECT_EQ(outcome_.remote, "SSH-2.0-x");

  state_ = new_state();
  outcome_ = {};
  // The valid second line does not help: the server gives up at the first one.
  feed("hello\r\nSSH-2.0-x\r\n");
  start(true);
  run();
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.error, make_error_code(protocol_error));
  EXPECT_EQ(outcome_.error.message(), "Protocol error");
  EXPECT_EQ(outcome_.local, "");
  EXPECT_EQ(outcome_.remote, "");
}

// The limit is 255 bytes with the line end included. 8 + 246 + 1 and 8 + 245 + 2 both make 255 and
// pass; 8 + 247 + 1 makes 256 and fails. The first case has 300 bytes and no line end, and must
// fail without waiting for more.
TEST_F(version_exchange_test, line_length_limit) {
  struct case_t {
    std::string input;
    bool accepted;
  } cases[] = {
      {"SSH-2.0-" + std::string(292, 'x'), false},
      {"SSH-2.0-" + std::string(246, 'x') + "\n", true},
      {"SSH-2.0-" + std::string(245, 'x') + "\r\n", true},
      {"SSH-2.0-" + std::string(247, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    state_ = new_state();
    outcome_ = {};
    feed(c.input);
    start(false, 64);
    run();
    EXPECT_EQ(outcome_.calls, 1) << c.input.size();
    EXPECT_EQ(!outcome_.error, c.accepted) << c.input.size();
  }
}

TEST_F(version_exchange_test, bytes_behind_the_line_stay_buffered) {
  // The explicit length is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once. The total is 16 bytes.
  const std::string kexinit = std::string("\x00\x00\x00\x0c\x0a\x14", 6) + "0123456789";
  feed("SSH-2.0-x\r\n" + kexinit);
  start(false);
  run();
  ASSERT_FALSE(outcome_.error);

  struct next_t : io::buffered_io_t::delegate_t {
    void on_data(const char* data, std::size_t size) override { got.assign(data, size); }
    void on_delimited(bool, const char*, std::size_t) override {}
    void on_error(const boost::system::error_code&) override {}
    void on_output_drained() override {}
    std::string got;
  } packet_layer;
  // Takes the exchange's place as the receiver, as the next protocol layer would, and asks for
  // exactly the bytes that followed the line.
  io_->set_delegate(&packet_layer);
  io_->receive(kexinit.size(), false);
  run();
  EXPECT_EQ(packet_layer.got, kexinit);
  // Still the one read that brought the version line, so the rest came out of the buffer and not
  // from the socket.
  EXPECT_EQ(state_->reads, 1u);
}

TEST_F(version_exchange_test, socket_failure_reaches_the_completion) {
  state_->eof = true;
  feed("SSH-2.0");
  start(false);
  run();
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.error, boost::asio::error::eof);
  // The partial line received before the end is not passed on.
  EXPECT_EQ(outcome_.remote, "");
}

TEST_F(version_exchange_test, abandoned_exchange_closes_the_connection) {
  start(false);
  run();
  // The fixture still holds io_, so the close checked below is not just the I/O object going away.
  exchange_.reset();
  run();
  EXPECT_TRUE(state_->closed);
  EXPECT_EQ(outcome_.calls, 0);
  // A late line reaches nobody.
  feed("SSH-2.0-x\r\n");
  run();
  EXPECT_EQ(outcome_.calls, 0);
}

TEST_F(version_exchange_test, completed_exchange_leaves_the_connection_open) {
  feed("SSH-2.0-x\r\n");
  start(false);
  run();
  // The counterpart of the abandoned case: once the completion has run, destroying the exchange
  // must leave the connection to its next user.
  exchange_.reset();
  run();
  EXPECT_FALSE(state_->closed);
  EXPECT_EQ(outcome_.calls, 1);
}

}  // namespace
}  // namespace zt::ssh::transport
