// The connection layer on the whole library stack, both ends in this
// process over loopback TCP: bulk data through channels, flow control
// between channels of one connection, keep-alive against a peer that stops.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ssh/connection.hpp"
#include "ssh/connection_stack_util.hpp"  // tests/ssh
#include "ssh/connection_test_util.hpp"   // tests/ssh
#include "ssh/error.hpp"

namespace zt::ssh::test {
namespace {

using namespace std::chrono_literals;
using connection::channel_t;

// Runs real client and server connections against each other and checks what arrives, what is held
// back and which errors each side hears. Most tests build a connected pair, start it, open
// channels from the client and work on both ends of them. Nothing moves until run_until turns the
// io_context, so checks follow a wait for their condition. The client's channel i is taken to be
// the i-th one the server accepted. The last test splits the ends over two processes instead, so
// that a whole peer can be stopped.
constexpr std::uint64_t mib = 1024 * 1024;

// Opens `count` channels from the client and waits until the server has them all.
std::vector<std::unique_ptr<channel_t>> open_channels(boost::asio::io_context& io, connected_pair_t& pair,
                                                      int count) {
  // Sized once and not grown while opens are pending: open() keeps references to the elements
  // until its callback runs, and a reallocation would leave them dangling.
  std::vector<std::unique_ptr<channel_t>> channels(count);
  std::vector<char> done(count, 0);
  for (int i = 0; i < count; ++i) {
    bool* flag = reinterpret_cast<bool*>(&done[i]);
    pair.client.open("bulk", channels[i], *flag);
  }
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a timeout the
  // vector is still returned, and a channel that did not open is null in it.
  EXPECT_TRUE(run_until(
      io,
      [&] {
        for (char d : done) {
          if (!d) return false;
        }
        // `accepted` also counts channels from earlier calls, so this equality needs a pair on
        // which nothing has been opened yet.
        return pair.server.accepted.size() == static_cast<std::size_t>(count);
      },
      30s));
  return channels;
}

TEST(connection_stack, sixty_four_mib_each_way_through_one_channel) {
  boost::asio::io_context io;
  // Both sides probe every second with the default of 3 tries and no relay, so the probes have to
  // get through alongside the bulk data.
  connected_pair_t pair(io, {1000ms, 1000ms});
  ASSERT_TRUE(pair.start()) << pair.client.handshake_error.message() << " / " << pair.server.handshake_error.message();
  auto channels = open_channels(io, pair, 1);
  ASSERT_NE(channels[0], nullptr);
  channel_t& client = *channels[0];
  channel_t& server = *pair.server.accepted[0];

  // 67,108,864 bytes in each direction. The next test expects a full window to be less than 4 MiB,
  // so this transfer can only end if the receiver keeps granting more.
  const std::uint64_t total = 64 * mib;
  stream_writer_t up(client, total, 1);
  stream_reader_t up_in(server, total);
  stream_writer_t down(server, total, 2);
  stream_reader_t down_in(client, total);
  up.start();
  up_in.start();
  down.start();
  down_in.start();
  ASSERT_TRUE(run_until(io, [&] { return up.finished() && down.finished() && up_in.finished() && down_in.finished(); },
                        300s));
  EXPECT_FALSE(up_in.error());
  EXPECT_FALSE(down_in.error());
  EXPECT_EQ(up_in.received(), total);
  EXPECT_EQ(down_in.received(), total);
  EXPECT_EQ(up_in.digest(), up.digest());
  EXPECT_EQ(down_in.digest(), down.digest());
  // The checks above compare sender with receiver; this one ties the sender to a digest computed
  // apart from the transfer, for the same length and seed.
  EXPECT_EQ(up.digest(), pattern_digest(total, 1));
  EXPECT_TRUE(pair.client.delegate.errors.empty());
  EXPECT_TRUE(pair.server.delegate.errors.empty());
}

TEST(connection_stack, ten_channels_flow_while_one_stops_reading) {
  boost::asio::io_context io;
  connected_pair_t pair(io, {1000ms, 1000ms});
  ASSERT_TRUE(pair.start());
  const int count = 10;
  const int stalled = 3;
  auto channels = open_channels(io, pair, count);

  const std::uint64_t total = 4 * mib;
  std::vector<std::unique_ptr<stream_writer_t>> ups, downs;
  std::vector<std::unique_ptr<stream_reader_t>> up_ins, down_ins;
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(channels[i], nullptr);
    // Every stream has its own seed, 100 to 109 from the client and 200 to 209 from the server, so
    // bytes delivered to the wrong channel show up as a digest mismatch.
    ups.push_back(std::make_unique<stream_writer_t>(*channels[i], total, 100 + i));
    up_ins.push_back(std::make_unique<stream_reader_t>(*pair.server.accepted[i], total));
    downs.push_back(std::make_unique<stream_writer_t>(*pair.server.accepted[i], total, 200 + i));
    down_ins.push_back(std::make_unique<stream_reader_t>(*channels[i], total));
  }
  // The client never reads the stalled channel's data until told.
  down_ins[stalled]->pause();
  for (int i = 0; i < count; ++i) {
    ups[i]->start();
    up_ins[i]->start();
    downs[i]->start();
    down_ins[i]->start();
  }
  auto others_done = [&] {
    for (int i = 0; i < count; ++i) {
      // This includes the stalled channel: its other direction has a window of its own and must
      // not be held up.
      if (!ups[i]->finished() || !up_ins[i]->finished()) return false;
      if (i != stalled && (!downs[i]->finished() || !down_ins[i]->finished())) return false;
    }
    return true;
  };
  ASSERT_TRUE(run_until(io, others_done, 300s));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(up_ins[i]->digest(), ups[i]->digest());
    if (i != stalled) {
      EXPECT_EQ(down_ins[i]->digest(), downs[i]->digest());
    }
  }
  // The stalled direction filled its window and waits; nothing was lost.
  EXPECT_FALSE(downs[stalled]->finished());
  EXPECT_TRUE(downs[stalled]->waiting());
  // Without reads no window is given back, so the writer gets out exactly the initial window of
  // the 4 MiB it was asked to send.
  EXPECT_EQ(downs[stalled]->sent(), connection::channel_params_t::default_window);
  EXPECT_EQ(down_ins[stalled]->received(), 0u);

  // Reading again must reopen the window. The digest below then covers the bytes that were held
  // back as well as those sent afterwards.
  down_ins[stalled]->resume();
  ASSERT_TRUE(run_until(io, [&] { return down_ins[stalled]->finished(); }, 120s));
  EXPECT_EQ(down_ins[stalled]->received(), total);
  EXPECT_EQ(down_ins[stalled]->digest(), downs[stalled]->digest());
  EXPECT_TRUE(pair.client.delegate.errors.empty());
  EXPECT_TRUE(pair.server.delegate.errors.empty());
}

TEST(connection_stack, channels_close_from_either_side) {
  boost::asio::io_context io;
  connected_pair_t pair(io, {});
  ASSERT_TRUE(pair.start());
  auto channels = open_channels(io, pair, 3);
  // Active close by the client: the server's channel hears "Channel has been closed".
  stream_reader_t server_reader(*pair.server.accepted[0], 1);
  server_reader.start();
  // Destroying the channel object closes it. The server's reader asked for one byte that is never
  // sent, so only the close can finish it.
  channels[0].reset();
  ASSERT_TRUE(run_until(io, [&] { return server_reader.finished(); }, 10s));
  EXPECT_EQ(server_reader.error(), make_error_code(channel_closed));
  // Active close by the server, after data that the client still reads first.
  const std::string bytes(1000, 's');
  bool written = false;
  // `bytes` has to live until the handler has run. The channel is destroyed only after that, so
  // the write is complete before the close begins.
  pair.server.accepted[1]->async_write_some({boost::asio::buffer(bytes)}, [&](auto, auto) { written = true; });
  ASSERT_TRUE(run_until(io, [&] { return written; }, 10s));
  pair.server.accepted[1].reset();
  // Asks for 2000 bytes where 1000 were sent, so the reader can end only with the close error, and
  // only after it has taken the data that came before.
  stream_reader_t client_reader(*channels[1], 2000);
  client_reader.start();
  ASSERT_TRUE(run_until(io, [&] { return client_reader.finished(); }, 10s));
  EXPECT_EQ(client_reader.received(), 1000u);
  EXPECT_EQ(client_reader.error().message(), "Channel has been closed");
  // The freed local ids come back: the next channel gets id 0 on the client.
  channels[1].reset();
  // Both closes have been answered: only the third channel is left.
  ASSERT_TRUE(run_until(io, [&] { return pair.client.connection->channel_count() == 1; }, 10s));
  std::unique_ptr<channel_t> again;
  bool opened = false;
  pair.client.open("bulk", again, opened);
  ASSERT_TRUE(run_until(io, [&] { return opened; }, 10s));
  ASSERT_NE(again, nullptr);
  // The one channel left over plus the one just opened.
  EXPECT_EQ(pair.client.connection->channel_count(), 2u);
}

TEST(connection_stack, global_requests_cross_with_their_replies) {
  boost::asio::io_context io;
  connected_pair_t pair(io, {});
  ASSERT_TRUE(pair.start());
  pair.server.delegate.on_global = [](recording_delegate_t::global_request_t& request) {
    request.reply(request.name == "yes", "data:" + request.data);
  };
  std::vector<std::string> replies;
  for (const char* name : {"yes", "no", "yes"}) {
    // Only the first two bytes of the name go out as data, so "yes" carries "ye" and is answered
    // with "data:ye".
    pair.client.connection->send_global_request(name, boost::asio::buffer(name, 2),
                                                [&](bool ok, boost::asio::const_buffer data) {
                                                  replies.push_back(
                                                      (ok ? "+" : "-") +
                                                      std::string(static_cast<const char*>(data.data()), data.size()));
                                                });
  }
  ASSERT_TRUE(run_until(io, [&] { return replies.size() == 3; }, 10s));
  // An SSH failure reply has no data field, so the "data:no" handed to reply() does not arrive and
  // the entry is a bare "-". Its place in the middle shows that replies are matched to requests in
  // sending order.
  EXPECT_EQ(replies, (std::vector<std::string>{"+data:ye", "-", "+data:ye"}));
}

TEST(connection_stack, keepalive_declares_a_silent_peer_lost) {
  boost::asio::io_context io;
  // The link's values.
  connected_pair_t pair(io, {1000ms, 0ms, 3, true});
  ASSERT_TRUE(pair.start());
  std::unique_ptr<channel_t> channel;
  bool opened = false;
  pair.client.open("bulk", channel, opened);
  ASSERT_TRUE(run_until(io, [&] { return opened; }, 10s));
  // Waits for a byte that never comes, so a read is pending when the connection is lost.
  stream_reader_t reader(*channel, 1);
  reader.start();
  // The relay keeps both sockets open, so TCP reports nothing and only unanswered probes can
  // reveal the loss.
  pair.relay()->freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return !pair.client.delegate.errors.empty(); }, 15s));
  const auto elapsed = std::chrono::steady_clock::now() - frozen;
  EXPECT_EQ(pair.client.delegate.errors[0].message(), "Disconnected: connection lost");
  // Three tries of 1000 ms each make 3 s the earliest moment to give up.
  EXPECT_GE(elapsed, 3s);
  // The loop is not run again after the delegate's error was seen, so the pending read must have
  // failed by then too.
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(reader.error().message(), "Disconnected: connection lost");
}

TEST(connection_stack, keepalive_stays_up_while_the_peer_answers) {
  boost::asio::io_context io;
  // Generous against a loaded machine: three intervals without a turn of the
  // loop would count as a silent peer.
  connected_pair_t pair(io, {200ms, 200ms, 3, true});
  ASSERT_TRUE(pair.start());
  // Five probes each way, past the three a silent peer gets, however long they take.
  run_until(io, [&] {
    // An error ends the wait early. The result of run_until is not used, since the checks below
    // tell an error from too few probes.
    return !pair.client.delegate.errors.empty() || !pair.server.delegate.errors.empty() ||
           (pair.server.delegate.global_requests.size() >= 5 && pair.client.delegate.global_requests.size() >= 5);
  }, 30s);
  EXPECT_TRUE(pair.client.delegate.errors.empty());
  EXPECT_TRUE(pair.server.delegate.errors.empty());
  EXPECT_FALSE(pair.client.connection->ended());
  // Each side probed the other and heard back.
  EXPECT_GE(pair.server.delegate.global_requests.size(), 5u);
  EXPECT_GE(pair.client.delegate.global_requests.size(), 5u);
  // The probe is an ordinary global request, which endpoint_t refuses. A refusal counts as an
  // answer too, or the connection would have been given up.
  EXPECT_EQ(pair.server.delegate.global_requests[0].name, "keep-alive@vexad.invalid");
}

// The server end in a child process, stopped with SIGSTOP once the
// connection stands.
TEST(connection_stack, keepalive_declares_a_stopped_process_lost) {
  // Keys are made before the fork, so the child does not spend its time on them.
  const std::string& host_pem = rsa_pem(1024, 0);
  rsa_pem(1024, 1);
  // Plain POSIX calls up to the fork, so the processes share no io_context; each builds its own
  // afterwards.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the fork lets the parent connect even if the child has not reached
  // async_accept yet: the backlog holds the connection.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned short port = ntohs(address.sin_port);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not return into the test runner or run exit
  // handlers inherited from the parent.
  if (child == 0) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::v4(), listener);
    endpoint_t server;
    server_handshake_t handshake(io, server_factory(io, host_pem), server_handshake_t::method_t::publickey);
    acceptor.async_accept([&](boost::system::error_code error, tcp::socket socket) {
      if (error) ::_exit(2);
      handshake.start(std::move(socket), [&](const boost::system::error_code& error, transport_ptr_t t) {
        if (error) ::_exit(3);
        // An interval of 0 leaves keep-alive off at this end; only the client probes.
        server.start(io, std::move(t), 0ms, 0);
      });
    });
    // Bounded even if the parent forgets the child.
    run_until(io, [] { return false; }, 60s);
    ::_exit(0);
  }
  ::close(listener);
  // Kills and collects the child on early returns from a failed ASSERT as well. SIGKILL also ends
  // a process that is stopped.
  struct reaper_t {
    pid_t pid;
    ~reaper_t() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  boost::asio::io_context io;
  endpoint_t client;
  client_handshake_t handshake(io, client_factory(io), "kolbe", rsa_pem(1024, 1));
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  handshake.start(std::move(socket), [&](const boost::system::error_code& error, transport_ptr_t t) {
    if (error) {
      client.handshake_error = error;
      return;
    }
    client.start(io, std::move(t), 1000ms, 3);
  });
  ASSERT_TRUE(run_until(io, [&] { return client.connection || client.handshake_error; }, 30s));
  ASSERT_TRUE(client.connection) << client.handshake_error.message();
  // Answered probes first: two seconds up.
  run_until(io, [] { return false; }, 2s);
  ASSERT_TRUE(client.delegate.errors.empty());
  // The kernel keeps a stopped process's socket open and goes on acknowledging data for it, so no
  // TCP error appears; only the replies are missing.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  ASSERT_TRUE(run_until(io, [&] { return !client.delegate.errors.empty(); }, 15s));
  EXPECT_EQ(client.delegate.errors[0].message(), "Disconnected: connection lost");
}

}  // namespace
}  // namespace zt::ssh::test
