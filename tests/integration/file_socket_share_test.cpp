// The real zelta-vexad's FILE socket against one uid over many connections,
// each sending all but the last bytes of a request of the largest size and
// then a byte every 10 s: together they would hold nearly all the socket's
// read allowance. A client of another uid still has its ASSIST of 60,000
// files read and answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/uid_process.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/local_clients.hpp"
#include "vx/channel/file/interest_room.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/requester.hpp"  // tests/vx/channel/file

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// The uid the holders take: not the test's, which the honest client keeps.
constexpr uid_t holder_uid = 65534;
constexpr std::size_t holder_connections = 120;
constexpr std::size_t holder_length = channel::file::max_request_message_size;
// Held back of each request, to be sent a byte at a time.
constexpr std::size_t holder_unsent = 2000;
constexpr std::chrono::seconds holder_trickle_interval{10};
// Beyond the bytes each keeps for free, the holders claim nearly all of the
// socket's allowance, less than one more such request.
constexpr std::size_t holder_claims = holder_connections * (holder_length - io::read_buffer_keep);
static_assert(holder_claims <= io::max_local_partial_messages);
static_assert(io::max_local_partial_messages - holder_claims < holder_length - io::read_buffer_keep);
constexpr std::size_t honest_files = 60000;

// What the holders' process tells the test of each request.
constexpr char holder_sent_all = 'S';

// The holders, in a child process of their own uid: connects, writes what
// the sockets take until each request lacks only its last bytes, then sends
// each of those a byte every holder_trickle_interval. Ends when `control`
// closes.
[[noreturn]] void run_holders(const std::string& socket_path, int control, int report)
{
  std::string request(4 + holder_length - holder_unsent, 'h');
  for (std::size_t i = 0; i < 4; ++i) request[i] = static_cast<char>(holder_length >> (8 * i));
  struct holder_t {
    int fd;
    std::size_t sent = 0;
  };
  std::vector<holder_t> holders;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  for (std::size_t i = 0; i < holder_connections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      static_cast<void>(::write(report, &uid_process_t::failed_report, 1));
      ::_exit(1);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    holders.push_back({fd});
  }
  auto next_trickle = std::chrono::steady_clock::now() + holder_trickle_interval;
  while (true) {
    std::vector<pollfd> polled{{control, POLLIN, 0}};
    for (const auto& holder : holders) {
      if (holder.sent < request.size()) polled.push_back({holder.fd, POLLOUT, 0});
    }
    ::poll(polled.data(), polled.size(), 100);
    if (polled[0].revents != 0) ::_exit(0);
    for (auto& holder : holders) {
      if (holder.sent == request.size()) continue;
      const ssize_t n = ::send(holder.fd, request.data() + holder.sent, request.size() - holder.sent, MSG_NOSIGNAL);
      if (n <= 0) continue;
      holder.sent += static_cast<std::size_t>(n);
      if (holder.sent == request.size()) static_cast<void>(::write(report, &holder_sent_all, 1));
    }
    if (std::chrono::steady_clock::now() < next_trickle) continue;
    next_trickle += holder_trickle_interval;
    for (const auto& holder : holders) {
      if (holder.sent == request.size()) static_cast<void>(::send(holder.fd, "h", 1, MSG_NOSIGNAL));
    }
  }
}

// Runs the client's loop and reads the daemon's output until `done` holds or
// the patience runs out.
bool serve_until(process_t& daemon, boost::asio::io_context& io, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    daemon.wait_until([] { return false; }, 20ms);
    io.restart();
    io.poll();
  }
  return true;
}

TEST(file_socket_share, one_uid_holding_requests_over_many_connections_leaves_another_uid_its_assist)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the holders need root to take a uid of their own";
  file_node_t serving({.pellow = true, .config = serving_config("127.0.0.1", free_port())});
  ASSERT_TRUE(serving.wait_for(ready_line)) << serving.transcript();
  ASSERT_TRUE(serving.wait_for("Notice: FILE channel: enabled")) << serving.transcript();
  process_t& daemon = serving.process();
  // The socket file lets the trusted group in, which the holders keep; its
  // folder must let them through.
  ASSERT_EQ(::chmod(serving.dir().c_str(), 0711), 0);

  uid_process_t holders(holder_uid, [&](int control, int report) { run_holders(serving.socket_path(), control, report); });
  const auto sent_all = [&] { return holders.reported(holder_sent_all); };
  // Either all the holders' requests are in, or their uid holds the most one
  // uid may: in both, they hold all they will.
  const std::string at_most = "Local clients of uid " + std::to_string(holder_uid) + " at " + serving.socket_path();
  boost::asio::io_context io;
  ASSERT_TRUE(serve_until(daemon, io, [&] {
    return holders.failed() || sent_all() == holder_connections ||
           process_t::count(daemon.err(), at_most) > 0;
  }, 2min)) << sent_all() << " requests sent\n" << daemon.err().substr(0, 4096);
  ASSERT_FALSE(holders.failed());
  std::fprintf(stderr, "holders: %zu of %zu requests in\n", sent_all(), holder_connections);

  requester_t honest(io, serving.socket_path());
  honest.serve = false;
  std::vector<std::pair<std::string, std::uint64_t>> offered;
  for (std::size_t i = 0; i < honest_files; ++i) offered.emplace_back(digest("h" + std::to_string(i)), 1 << 20);
  honest.assist(offered);
  // The files beyond what one client may have scanned come back unknown at once.
  const std::size_t unknown = honest_files - channel::file::max_client_interests;
  const bool answered = serve_until(daemon, io, [&] { return honest.answers().size() >= unknown || !honest.open(); },
                                    2min);
  ASSERT_TRUE(answered) << honest.received.size() << " answers\n" << daemon.err().substr(0, 4096);
  EXPECT_TRUE(honest.open()) << honest.ended;
  EXPECT_EQ(process_t::count(daemon.err(), "assist for " + std::to_string(honest_files) + " files requested"), 1u);
  EXPECT_EQ(serving.stop(), 107) << daemon.err().substr(daemon.err().size() > 4096 ? daemon.err().size() - 4096 : 0);
}

}  // namespace
}  // namespace vx::test
