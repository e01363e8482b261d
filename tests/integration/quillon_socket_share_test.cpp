// The real zelta-vexad's Quillon adaptor socket, whose messages may be as
// large as any, against two other uids: one holds a message of the largest
// size; the other holds one too, and a medium one, and sends more medium
// messages on many connections, one after another, hanging up now and then
// on one that waits. This test's own uid sends three messages of the largest
// size, so that, waiting for the last half of each, it holds more than its
// share of the socket's read allowance. Once the churning uid's medium held
// message ends, the large messages under way end too: the churning uid's new
// messages do not take the bytes they wait for, one after another, while
// their deadlines, paused as they wait, never come.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/uid_process.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/local_client_stream.hpp"
#include "io/local_clients.hpp"
#include "io/message_size.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t largest = io::max_message_size;
// Held back of each held message, to be sent a byte at a time.
constexpr std::size_t held_unsent = 1000;
constexpr std::chrono::seconds trickle_interval{10};
// The medium messages, far below the waiting halves of the large ones, each
// sent over about a second, so that several are under way at any time.
constexpr std::size_t churn_length = (512 << 10) + io::read_buffer_keep;
constexpr std::size_t churn_held = churn_length - io::read_buffer_keep;
constexpr std::size_t churners = 24;
constexpr std::size_t churn_pieces = 50;
constexpr std::chrono::milliseconds churn_piece_interval{20};
// How often a churning connection whose message waits hangs up.
constexpr std::chrono::milliseconds hangup_interval{250};
// What the churning uid holds besides until the test lets it end: the
// bytes the first large half lacks.
constexpr std::size_t extra_length = (8 << 20) + io::read_buffer_keep;
constexpr std::size_t extra_held = extra_length - io::read_buffer_keep;
// A buffer of the largest size holds this much once half of its message
// has arrived, and this much once all of it has.
constexpr std::size_t half_held = largest / 2 - io::read_buffer_keep;
constexpr std::size_t full_held = largest - io::read_buffer_keep;
// A read buffer starts at this size and doubles each time it fills, so the
// half is one of its sizes: a large message one byte short of its half holds
// half_held and asks for nothing more; the byte that fills it asks for the
// last half.
constexpr std::size_t first_buffer =
    io::length_prefixed_message_stream_t<io::local_client_stream_t::socket_t>::initial_read_buffer_size;
static_assert(largest / 2 % first_buffer == 0 && std::has_single_bit(largest / 2 / first_buffer));
// The three halves fit beside all the other uids may hold.
static_assert(2 * full_held + extra_held + churners * churn_held + 3 * half_held <= io::max_local_partial_messages);
// Beside the held messages, the three halves of this test's leave no room
// for the last half of any; once the medium held one ends, room for one,
// but not with a medium message under way beside it. The three halves are
// more than this test's share of the three uids'.
constexpr std::size_t free_beside_halves =
    io::max_local_partial_messages - 2 * full_held - extra_held - 3 * half_held;
static_assert(free_beside_halves < largest / 2);
static_assert(free_beside_halves + extra_held >= largest / 2 &&
              free_beside_halves + extra_held < largest / 2 + churn_held);
static_assert(3 * half_held >= io::max_local_partial_messages / 3);
// The churning uid stays below its share with all its medium messages.
static_assert(full_held + extra_held + churners * churn_held < io::max_local_partial_messages / 3);

// What a hostile uid's process tells the test, and what the test tells it.
constexpr char held_all = 'S';
constexpr char churned = 'C';
constexpr char end_extra = 'F';

// The end of the daemon's log, where a failure shows why.
std::string tail_of(const std::string& log)
{
  constexpr std::size_t shown = 8192;
  return log.size() > shown ? log.substr(log.size() - shown) : log;
}

std::string frame_header(std::size_t length)
{
  std::string header(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<char>(length >> (8 * i));
  return header;
}

// One message on a connection of its own, written as the socket takes it,
// up to a mark.
class sender_t {
public:
  sender_t(const std::string& path, std::size_t length, char fill)
      : fd_(connect_local(path, SOCK_NONBLOCK)), message_(frame_header(length))
  {
    message_.append(length, fill);
  }
  ~sender_t()
  {
    if (fd_ >= 0) ::close(fd_);
  }
  sender_t(const sender_t&) = delete;
  sender_t& operator=(const sender_t&) = delete;

  bool open() const { return fd_ >= 0; }
  // Whether the daemon has closed the connection; what it sent is dropped.
  bool closed()
  {
    if (fd_ < 0) return true;
    char sink[4096];
    const ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN);
  }
  std::size_t size() const { return message_.size(); }
  std::size_t sent() const { return sent_; }
  // False once the daemon has closed the connection.
  bool send_up_to(std::size_t mark)
  {
    mark = std::min(mark, message_.size());
    if (fd_ < 0 || sent_ >= mark) return fd_ >= 0;
    const ssize_t n = ::send(fd_, message_.data() + sent_, mark - sent_, MSG_NOSIGNAL);
    if (n > 0) sent_ += static_cast<std::size_t>(n);
    return n >= 0 || errno == EAGAIN;
  }

private:
  int fd_;
  std::string message_;
  std::size_t sent_ = 0;
};

// A hostile uid's process: each of `held` messages, on
// a connection of its own, is sent less its last bytes, which go a byte
// every trickle_interval; `churning` more connections send medium messages
// one after another, a connection the daemon closes replaced at once. On
// end_extra the held messages but the first are sent whole. Ends when
// `control` closes.
[[noreturn]] void run_hostile(const std::string& path, const std::vector<std::size_t>& held, std::size_t churning,
                              int control, int report)
{
  const auto tell = [report](char what) { static_cast<void>(::write(report, &what, 1)); };
  std::vector<std::unique_ptr<sender_t>> holders;
  for (const std::size_t length : held) {
    holders.push_back(std::make_unique<sender_t>(path, length, 'h'));
    if (!holders.back()->open()) {
      tell(uid_process_t::failed_report);
      ::_exit(1);
    }
  }
  std::vector<std::unique_ptr<sender_t>> churn(churning);
  std::vector<std::chrono::steady_clock::time_point> churn_next(churning);
  auto next_hangup = std::chrono::steady_clock::now();
  std::size_t hangups = 0;
  const auto held_mark = [](const sender_t& holder) { return holder.size() - held_unsent; };
  bool all_held = false;
  bool extra_ended = false;
  auto next_trickle = std::chrono::steady_clock::now() + trickle_interval;
  while (true) {
    pollfd polled{control, POLLIN, 0};
    // Short: the churning connections are written to at every turn.
    ::poll(&polled, 1, 1);
    if (polled.revents != 0) {
      char command = 0;
      if (::read(control, &command, 1) != 1) ::_exit(0);
      if (command == end_extra) extra_ended = true;
    }
    bool now_held = true;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      sender_t& holder = *holders[i];
      holder.send_up_to(extra_ended && i != 0 ? holder.size() : held_mark(holder));
      now_held = now_held && holder.sent() >= held_mark(holder);
    }
    if (now_held && !all_held) tell(held_all);
    all_held = now_held;
    const auto now = std::chrono::steady_clock::now();
    // A connection whose message waits hangs up now and then: the daemon
    // then looks again at who may go on.
    if (!churn.empty() && now >= next_hangup) {
      next_hangup = now + hangup_interval;
      auto& connection = churn[hangups++ % churn.size()];
      if (connection && connection->sent() < connection->size()) connection.reset();
    }
    for (std::size_t i = 0; i < churn.size(); ++i) {
      auto& connection = churn[i];
      if (connection && now < churn_next[i]) continue;
      churn_next[i] = now + churn_piece_interval;
      // The daemon closes the connection once it has read the message.
      const bool had_sent = connection && connection->sent() == connection->size();
      if (connection && connection->send_up_to(connection->sent() + churn_length / churn_pieces + 1) &&
          !connection->closed()) {
        if (!had_sent && connection->sent() == connection->size()) tell(churned);
        continue;
      }
      connection = std::make_unique<sender_t>(path, churn_length, '\0');
      // Spread over the interval, not all at once.
      churn_next[i] = now + churn_piece_interval * (i % 5 + 1) / 5;
    }
    if (std::chrono::steady_clock::now() < next_trickle) continue;
    next_trickle += trickle_interval;
    for (auto& holder : holders) {
      if (holder->sent() >= held_mark(*holder)) holder->send_up_to(holder->sent() + 1);
    }
  }
}

// A hostile uid: its messages as run_hostile sends them.
std::unique_ptr<uid_process_t> start_hostile(const std::string& path, uid_t uid, const std::vector<std::size_t>& held,
                                             std::size_t churning)
{
  return std::make_unique<uid_process_t>(
      uid, [&](int control, int report) { run_hostile(path, held, churning, control, report); });
}

TEST(quillon_socket_share, a_uid_over_its_share_ends_its_messages_under_way_beside_another_that_churns)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the hostile processes need root to take uids of their own";
  stand_in_run_t serving("log_level: LOG_LEVEL_INFO\n"
                         "actual_log { type: STDERR }\n"
                         "engine_channel: true\n"
                         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
                         "temp_dir: \"@DIR@/tmp\"\n"
                         "trusted_group: \"" + own_group() + "\"\n");
  process_t& daemon = serving.process();
  const std::string path = serving.dir() + "/quillon-adaptor.sock";
  ASSERT_TRUE(daemon.wait_for_err("Quillon adaptor: accepting local clients at " + path)) << serving.err();
  // The socket file lets the trusted group in, which the hostile processes
  // keep; its folder must let them through.
  ASSERT_EQ(::chmod(serving.dir().c_str(), 0711), 0);
  // Reads the daemon's output meanwhile, so that its pipes never fill.
  const auto serve_until = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      daemon.wait_until([] { return false; }, 5ms);
    }
    return true;
  };

  const auto holding = start_hostile(path, 65533, {largest}, 0);
  ASSERT_TRUE(serve_until([&] { return holding->reported(held_all) != 0 || holding->failed(); }, 60s));
  const auto churning = start_hostile(path, 65534, {largest, extra_length}, churners);
  ASSERT_TRUE(serve_until([&] { return churning->reported(held_all) != 0 || churning->failed(); }, 60s));
  ASSERT_FALSE(holding->failed() || churning->failed()) << serving.err().substr(0, 4096);
  ASSERT_TRUE(serve_until([&] { return churning->reported(churned) >= churners; }, 60s));

  // First the header and half of each of the three large messages, so that
  // all three wait for their last half at once; then the rest.
  std::vector<std::unique_ptr<sender_t>> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(std::make_unique<sender_t>(path, largest, 'v'));
    ASSERT_TRUE(large.back()->open());
  }
  bool one_closed = false;
  // True as well once the daemon has closed one.
  const auto send_all_up_to = [&](std::size_t mark) {
    bool all = true;
    for (auto& sender : large) {
      if (!sender->send_up_to(mark)) {
        one_closed = true;
        return true;
      }
      all = all && sender->sent() >= std::min(mark, sender->size());
    }
    return all;
  };
  // Each half but its last byte first. Once a sender has written that much,
  // the daemon has read far past a quarter (a socket buffers far less), so
  // its buffer holds the half; none is full, so none asks for its last half
  // yet. Sent whole at once instead, the first half to arrive could take the
  // room of a last half while another had yet to grow to its half: that one
  // then found no room, and the first, its bytes held back here until all
  // halves were in, ended as no byte of it arrived.
  ASSERT_TRUE(serve_until([&] { return send_all_up_to(4 + largest / 2 - 1); }, 60s)) << tail_of(serving.err());
  ASSERT_FALSE(one_closed) << tail_of(serving.err());
  // The bytes that fill the halves: none of the last halves fits beside them.
  ASSERT_TRUE(serve_until([&] { return send_all_up_to(4 + largest / 2); }, 60s)) << tail_of(serving.err());
  ASSERT_FALSE(one_closed) << tail_of(serving.err());
  churning->tell(end_extra);
  const std::size_t churned_before = churning->reported(churned);
  serve_until([&] { return send_all_up_to(4 + largest); }, 90s);
  const std::size_t churned_meanwhile = churning->reported(churned) - churned_before;
  std::fprintf(stderr, "medium messages sent meanwhile: %zu\n", churned_meanwhile);
  for (const auto& sender : large) EXPECT_EQ(sender->sent(), sender->size()) << tail_of(serving.err());
}

}  // namespace
}  // namespace vx::test
