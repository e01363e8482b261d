// Local clients that hold the daemon's resources against one socket's
// bounds: too many connections, partial messages that never end, answers
// never read. Each bound holds, and a well-behaved client is served meanwhile.
#include "io/local_clients.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/ipc_link.hpp"
#include "io/local_acceptor.hpp"
#include "io/request_count.hpp"
#include "support/log_lines.hpp"
#include "support/socket_pair.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using client_socket_t = boost::asio::local::stream_protocol::socket;
using client_endpoint_t = boost::asio::local::stream_protocol::endpoint;
using vx::io::ipc_link_t;
using vx::io::local_acceptor_t;
using vx::io::local_client_limits_t;

// Runs the loop until done() holds; false when 10 s pass first.
bool run_clients_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(10ms);
  }
  return done();
}

// Runs every handler that is ready now, and those they make ready.
void run_clients_while_ready(boost::asio::io_context& io) {
  do io.restart();
  while (io.poll() != 0);
}

// A local service in miniature, as the daemon's owners build theirs: every
// client gets a link over the acceptor's client stream. A message "big"
// is answered with `big_answer` bytes, "bytes:N" with N bytes; "hold" is a
// request in progress until answer_held(); any other is echoed.
class guarded_service_t : public local_acceptor_t::delegate_t {
public:
  guarded_service_t(boost::asio::io_context& io, const local_client_limits_t& limits, const std::string& path)
      : acceptor_(*this, io, limits) {
    acceptor_.listen(client_endpoint_t(path));
  }

  const vx::io::local_clients_t& clients() const { return acceptor_.clients(); }
  std::size_t served() const { return served_.size(); }
  std::size_t holding() const {
    std::size_t holds = 0;
    for (const auto& client : served_) holds += client.holds.size();
    return holds;
  }
  // Each "hold" gets its answer, "held", and its request ends.
  void answer_held() {
    for (auto& client : served_) {
      for (std::size_t i = 0; i < client.holds.size(); ++i) {
        auto answer = std::make_unique<std::uint8_t[]>(4);
        std::memcpy(answer.get(), "held", 4);
        client.link->send(std::move(answer), 4);
      }
      client.holds.clear();
    }
  }

  std::size_t big_answer = 64 * 1024;
  std::size_t answered = 0;
  std::vector<std::string> errors;

private:
  struct served_t : ipc_link_t::delegate_t {
    guarded_service_t* service;
    std::list<served_t>::iterator self;
    std::unique_ptr<ipc_link_t> link;
    std::shared_ptr<vx::io::request_count_t> requests;
    std::vector<vx::io::request_hold_t> holds;

    void on_message(const void* data, std::uint32_t size) override {
      const std::string message(static_cast<const char*>(data), size);
      if (message == "hold") return static_cast<void>(holds.emplace_back(requests));
      const bool sized = message.starts_with("bytes:");
      const bool echo = message != "big" && !sized;
      const std::size_t answer_size =
          echo ? message.size() : sized ? std::stoul(message.substr(6)) : service->big_answer;
      auto answer = std::make_unique<std::uint8_t[]>(answer_size);
      if (echo) std::memcpy(answer.get(), message.data(), size);
      ++service->answered;
      link->send(std::move(answer), static_cast<std::uint32_t>(answer_size));
    }
    void on_error(std::exception_ptr error) override {
      service->errors.push_back(vx::util::exception_text(error));
      service->served_.erase(self);
    }
  };

  void on_local_client(client_socket_t socket) override {
    auto& client = served_.emplace_back();
    client.service = this;
    client.self = std::prev(served_.end());
    auto stream = acceptor_.client_stream(std::move(socket));
    client.requests = stream->request_count();
    client.link = std::make_unique<ipc_link_t>(client, std::move(stream));
  }

  local_acceptor_t acceptor_;
  std::list<served_t> served_;
};

// A client that writes at once and reads without blocking the loop.
class local_peer_t {
public:
  local_peer_t(boost::asio::io_context& io, const std::string& path) : io_(io), socket_(io) {
    socket_.connect(client_endpoint_t(path));
    socket_.non_blocking(true);
  }

  // Writes what fits now; a full socket keeps the rest.
  void write_some(const std::string& bytes) {
    boost::system::error_code ignored;
    socket_.write_some(boost::asio::buffer(bytes), ignored);
  }

  // Writes all of it as the loop runs, however much the socket takes at once.
  void send(std::string bytes) {
    auto& pending = sending_.emplace_back(std::move(bytes));
    // Counted through a count of its own: a write still pending when this
    // peer goes completes after it.
    boost::asio::async_write(socket_, boost::asio::buffer(pending),
                             [sent = sent_](boost::system::error_code, std::size_t) { ++*sent; });
  }

  // Every send has been handed to the socket whole.
  bool sent_all() const { return *sent_ == sending_.size(); }

  // One whole answer within 5 s, or nothing.
  std::optional<std::string> request(const std::string& body) {
    socket_.non_blocking(false);
    boost::asio::write(socket_, boost::asio::buffer(vx::test::frame(body)));
    socket_.non_blocking(true);
    return answer(5s);
  }

  std::optional<std::string> answer(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::optional<std::string> whole;
    while (!whole && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(5ms);
      boost::system::error_code ec;
      char chunk[65536];
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      if (!ec) received_.append(chunk, n);
      if (received_.size() >= 4) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= std::uint32_t{static_cast<unsigned char>(received_[i])} << (8 * i);
        if (received_.size() >= 4 + length) {
          whole = received_.substr(4, length);
          received_.erase(0, 4 + length);
        }
      }
    }
    return whole;
  }

  // The service has closed this connection, whatever is still unread.
  bool closed() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void close() { socket_.close(); }

private:
  boost::asio::io_context& io_;
  client_socket_t socket_;
  std::string received_;
  std::list<std::string> sending_;
  std::shared_ptr<std::size_t> sent_ = std::make_shared<std::size_t>(0);
};

TEST(local_clients, connections_beyond_the_bound_are_closed_at_once) {
  vx::test::log_lines_t log;
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  guarded_service_t service(io, {4, 1 << 20, 1 << 20}, path);
  local_peer_t regular(io, path);
  ASSERT_EQ(regular.request("hello"), "hello");

  std::list<local_peer_t> flood;
  for (int i = 0; i < 12; ++i) flood.emplace_back(io, path);
  const auto closed = [&] {
    std::size_t n = 0;
    for (auto& peer : flood) n += peer.closed() ? 1 : 0;
    return n;
  };
  // The nine refusals come after the three accepted, in the order they connected.
  ASSERT_TRUE(run_clients_until(io, [&] { return closed() == 9; }));
  run_clients_while_ready(io);
  EXPECT_EQ(closed(), 9u);
  EXPECT_EQ(service.clients().count(), 4u);
  EXPECT_EQ(service.served(), 4u);
  EXPECT_EQ(regular.request("still served"), "still served");
  // One line for the nine.
  EXPECT_EQ(log.lines, std::vector<std::string>{"Warning: Cannot accept local client at " + path +
                                                ": 4 clients connected already"});

  // A client that leaves makes room for the next.
  flood.clear();
  ASSERT_TRUE(run_clients_until(io, [&] { return service.clients().count() == 1; }));
  local_peer_t later(io, path);
  EXPECT_EQ(later.request("later"), "later");
}

constexpr std::size_t keep = vx::io::read_buffer_keep;

TEST(local_clients, partial_messages_together_stay_within_the_allowance_while_small_requests_go_on) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t allowance = 256 * 1024;
  guarded_service_t service(io, {16, 1 << 20, allowance}, path);
  const auto& shared = service.clients().read_allowance();
  local_peer_t regular(io, path);
  local_peer_t large(io, path);
  ASSERT_EQ(regular.request("hello"), "hello");

  // Six clients each announce 200 KiB beyond the kept buffer and send all
  // but the last byte, then nothing.
  std::list<local_peer_t> flood;
  for (int i = 0; i < 6; ++i) {
    flood.emplace_back(io, path).send(vx::test::frame_header(keep + 200 * 1024) + std::string(keep + 200 * 1024 - 1, 'x'));
  }
  std::size_t most_taken = 0;
  ASSERT_TRUE(run_clients_until(io, [&] {
    most_taken = std::max(most_taken, shared.taken());
    return shared.waiting() == 5;
  }));
  run_clients_while_ready(io);
  most_taken = std::max(most_taken, shared.taken());
  EXPECT_LE(most_taken, allowance);

  // A request within the kept buffer goes on; a larger one waits.
  EXPECT_EQ(regular.request(std::string(keep - 100, 's')), std::string(keep - 100, 's'));
  const std::string big_request(keep + 100 * 1024, 'y');
  large.send(vx::test::frame(big_request));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.waiting() == 6; }));

  flood.clear();
  const auto answer = large.answer(5000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer == big_request);
  // Nobody holds a partial message now.
  ASSERT_TRUE(run_clients_until(io, [&] { return service.clients().count() == 2; }));
  EXPECT_EQ(shared.taken(), 0u);
}

// Headers that announce the largest messages hold nothing: a header alone
// takes no allowance, so a large request from anyone else goes on.
TEST(local_clients, header_only_clients_do_not_hold_back_a_large_request) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  guarded_service_t service(io, {}, path);
  std::list<local_peer_t> headers;
  for (int i = 0; i < 5; ++i) headers.emplace_back(io, path).write_some(vx::test::frame_header(vx::io::max_message_size));
  ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == 5; }));
  run_clients_while_ready(io);
  EXPECT_EQ(service.clients().read_allowance().taken(), 0u);

  local_peer_t honest(io, path);
  const std::string request(1 << 20, 'h');
  honest.send(vx::test::frame(request));
  const auto answer = honest.answer(10000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer == request);
  EXPECT_EQ(honest.request("ping"), "ping");
}

// Clients waiting for the allowance are not read from, yet their hangup is
// seen: each is closed as it goes, and the socket has room again.
TEST(local_clients, clients_that_hang_up_while_waiting_for_the_allowance_are_closed) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t allowance = 256 * 1024;
  constexpr std::size_t waiting = 260;
  // Slots for them all, the reserve kept from this one uid besides.
  guarded_service_t service(io, {2 * waiting, 1 << 20, allowance}, path);
  const auto& shared = service.clients().read_allowance();

  // One client holds the whole allowance, one byte short of its message.
  local_peer_t hog(io, path);
  hog.send(vx::test::frame_header(keep + allowance) + std::string(keep + allowance - 1, 'h'));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.taken() == allowance; }));

  std::list<local_peer_t> gave_up;
  for (std::size_t i = 0; i < waiting; ++i) {
    gave_up.emplace_back(io, path).write_some(vx::test::frame_header(keep + 100 * 1024) + std::string(keep + 1, 'w'));
    // Accepted in batches, within the listen backlog.
    if (gave_up.size() % 64 == 0) {
      ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == gave_up.size() + 1; }));
    }
  }
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.waiting() == waiting; }));
  EXPECT_EQ(service.clients().count(), waiting + 1);

  gave_up.clear();
  ASSERT_TRUE(run_clients_until(io, [&] { return service.clients().count() == 1; }));
  EXPECT_EQ(shared.waiting(), 0u);
  EXPECT_EQ(shared.taken(), allowance);
  local_peer_t later(io, path);
  EXPECT_EQ(later.request(std::string(100, 'p')), std::string(100, 'p'));
}

// A message under way must keep coming: a client that stops mid-message is
// closed at the deadline and what it held goes to the client waiting for it.
// Time spent waiting for the allowance, or idle between messages, does not count.
TEST(local_clients, a_client_idle_mid_message_is_closed_at_the_deadline_and_its_allowance_freed) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t allowance = 64 * 1024;
  local_client_limits_t limits{16, 1 << 20, allowance};
  // The waiting client's last byte comes with the stalled one's, so its own
  // deadline falls due just as the stalled one is closed: the time it waited
  // must not count. Long enough for a loop starved by other tests.
  limits.message_progress = 2s;
  guarded_service_t service(io, limits, path);
  const auto& shared = service.clients().read_allowance();
  local_peer_t idle(io, path);
  ASSERT_EQ(idle.request("hello"), "hello");

  local_peer_t stalled(io, path);
  stalled.send(vx::test::frame_header(keep + 48 * 1024) + std::string(keep + 48 * 1024 - 1, 's'));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.taken() == 48 * 1024; }));
  // Small enough to lie in the socket whole, so that once it may be read
  // no byte of it waits for this end: its own deadline never comes.
  local_peer_t waiter(io, path);
  const std::string request(keep + 32 * 1024, 'w');
  waiter.send(vx::test::frame(request));
  ASSERT_TRUE(run_clients_until(io, [&] { return waiter.sent_all(); }));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.waiting() == 1; }));

  ASSERT_TRUE(run_clients_until(io, [&] { return !service.errors.empty(); }));
  EXPECT_EQ(service.errors, std::vector<std::string>{"Message not completed: no byte of it arrived for 2000 ms"});
  EXPECT_TRUE(run_clients_until(io, [&] { return stalled.closed(); }));
  const auto answer = waiter.answer(5000ms);
  ASSERT_TRUE(answer.has_value()) << service.errors.back();
  EXPECT_TRUE(*answer == request);
  EXPECT_EQ(idle.request("still here"), "still here");
  EXPECT_EQ(service.errors.size(), 1u);
  EXPECT_TRUE(run_clients_until(io, [&] { return shared.taken() == 0; }));
}

// The clients of one uid (this test's, from each connection's credentials)
// hold at most their part of the allowance together, however many
// connections they use: past it, their next message waits, and a Warning
// names the uid and the socket.
TEST(local_clients, the_clients_of_one_uid_hold_at_most_their_part_of_the_allowance) {
  vx::test::log_lines_t log;
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t allowance = 256 * 1024;
  constexpr std::size_t part = 128 * 1024;
  local_client_limits_t limits{16, 1 << 20, allowance};
  limits.party_partial_messages = part;
  guarded_service_t service(io, limits, path);
  const auto& shared = service.clients().read_allowance();
  const auto uid = ::getuid();
  const auto party = vx::share::party_t::uid(uid);

  constexpr std::size_t length = keep + 100 * 1024;
  local_peer_t holder(io, path);
  holder.send(vx::test::frame_header(length) + std::string(length - 1, 'h'));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.held_by(party) == 100 * 1024; }));
  local_peer_t second(io, path);
  const std::string request(length, 's');
  second.send(vx::test::frame(request));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.waiting() == 1; }));
  EXPECT_EQ(shared.held_by(party), 100 * 1024u);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Warning: Local clients of uid " + std::to_string(uid) + " at " + path +
                                                " hold 102400 bytes of partial messages and may hold at most 131072: a "
                                                "message of theirs waits"});

  holder.close();
  const auto answer = second.answer(5000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer == request);
}

// A message under way must end within the progress time plus its length at
// the lowest rate, however its bytes come: a client that sends a byte every
// 20 ms, never pausing long, is closed by then, and what it held goes to
// another client of the same uid, which no share could tell apart from it.
TEST(local_clients, a_client_trickling_a_message_is_closed_at_its_whole_deadline_and_its_allowance_freed) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t allowance = 64 * 1024;
  local_client_limits_t limits{16, 1 << 20, allowance};
  // Far above the 20 ms between the trickled bytes.
  limits.message_progress = 5s;
  limits.message_min_rate = 64 * 1024;
  guarded_service_t service(io, limits, path);
  const auto& shared = service.clients().read_allowance();

  // 7 s in all: 5 s and 128 KiB at 64 KiB a second.
  constexpr std::size_t length = keep + allowance;
  local_peer_t trickler(io, path);
  trickler.send(vx::test::frame_header(length) + std::string(length - 1000, 't'));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.taken() == allowance; }));
  local_peer_t waiter(io, path);
  const std::string request(keep + 32 * 1024, 'w');
  waiter.send(vx::test::frame(request));
  ASSERT_TRUE(run_clients_until(io, [&] { return shared.waiting() == 1; }));

  // The other 1000 bytes would take 20 s more.
  auto next_byte = std::chrono::steady_clock::now();
  const auto patience = std::chrono::steady_clock::now() + 60s;
  while (service.errors.empty() && std::chrono::steady_clock::now() < patience) {
    if (std::chrono::steady_clock::now() >= next_byte) {
      trickler.write_some("t");
      next_byte += 20ms;
    }
    io.restart();
    io.run_one_for(5ms);
  }
  ASSERT_EQ(service.errors.size(), 1u);
  // A loop held up for 5 s by a loaded host would see it stall first instead.
  const std::vector<std::string> expected = {"Message of 131072 bytes not completed within 7000 ms",
                                             "Message not completed: no byte of it arrived for 5000 ms"};
  EXPECT_NE(std::find(expected.begin(), expected.end(), service.errors[0]), expected.end()) << service.errors[0];
  EXPECT_TRUE(run_clients_until(io, [&] { return trickler.closed(); }));
  const auto answer = waiter.answer(10000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer == request);
  EXPECT_TRUE(run_clients_until(io, [&] { return shared.taken() == 0; }));
}

TEST(local_clients, a_client_that_does_not_read_is_closed_past_its_send_queue_bound) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t send_queue = 256 * 1024;
  guarded_service_t service(io, {16, send_queue, 1 << 20}, path);
  local_peer_t regular(io, path);
  local_peer_t deaf(io, path);

  // Forty 64 KiB answers asked for and none read: more than the socket
  // buffers and the bound hold.
  std::string requests;
  for (int i = 0; i < 40; ++i) requests += vx::test::frame("big");
  deaf.write_some(requests);
  ASSERT_TRUE(run_clients_until(io, [&] { return !service.errors.empty(); }));
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].rfind("Client does not read: ", 0), 0u) << service.errors[0];
  EXPECT_NE(service.errors[0].find(" bytes would wait to be sent, above the limit of 262144"), std::string::npos)
      << service.errors[0];
  EXPECT_TRUE(run_clients_until(io, [&] { return deaf.closed(); }));
  EXPECT_EQ(service.clients().count(), 1u);
  EXPECT_EQ(regular.request("hello"), "hello");
}

// Asks `deaf` for big answers one at a time, none read, until the socket's
// clients have at least `target` bytes waiting to be sent, or `deaf` is
// closed. Notes the most that ever waited.
void pile_up_answers(boost::asio::io_context& io, guarded_service_t& service, local_peer_t& deaf,
                     std::size_t target, std::size_t& most_queued) {
  const auto& total = service.clients().send_queue_total();
  for (int i = 0; i < 200 && total.queued() < target && !deaf.closed(); ++i) {
    const std::size_t asked = service.answered;
    deaf.write_some(vx::test::frame("big"));
    ASSERT_TRUE(run_clients_until(io, [&] {
      most_queued = std::max(most_queued, total.queued());
      return service.answered > asked;
    }));
    // Lets the writes that can go out finish.
    run_clients_while_ready(io);
    most_queued = std::max(most_queued, total.queued());
  }
}

TEST(local_clients, clients_that_do_not_read_are_closed_past_the_sockets_send_total_while_others_are_served) {
  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  constexpr std::size_t total_limit = 512 * 1024;
  // Each client alone may have far more waiting than all together.
  guarded_service_t service(io, {16, 8 * total_limit, 1 << 20, total_limit}, path);
  const auto& total = service.clients().send_queue_total();
  local_peer_t regular(io, path);
  local_peer_t hog(io, path);
  local_peer_t other(io, path);
  ASSERT_EQ(regular.request("hello"), "hello");

  // Two clients leave 64 KiB answers unread beyond what the sockets take: the
  // hog 256 to 320 KiB, the other less, 384 KiB or more together.
  std::size_t most_queued = 0;
  pile_up_answers(io, service, hog, total_limit / 2, most_queued);
  ASSERT_GE(total.queued(), total_limit / 2);
  pile_up_answers(io, service, other, total_limit * 3 / 4, most_queued);
  ASSERT_GE(total.queued(), total_limit * 3 / 4);
  ASSERT_TRUE(service.errors.empty());
  EXPECT_EQ(regular.request("still served"), "still served");

  // A 320 KiB answer for the reading client, more than the hog holds, does
  // not fit: the hog goes for it, not the client that asked, which holds
  // nothing; then it fits beside the other's.
  const auto answer = regular.request("bytes:327680");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 327680u);
  // The owner hears of it in a later turn.
  ASSERT_TRUE(run_clients_until(io, [&] { return !service.errors.empty(); }));
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].rfind("Client does not read: ", 0), 0u) << service.errors[0];
  EXPECT_NE(service.errors[0].find(" bytes wait to be sent, the most of its socket's clients, which together would "
                                   "pass the limit of 524288"),
            std::string::npos)
      << service.errors[0];
  EXPECT_TRUE(run_clients_until(io, [&] { return hog.closed(); }));
  EXPECT_FALSE(other.closed());

  // The other one, asking on alone, goes once its own answers would not fit.
  pile_up_answers(io, service, other, total_limit + 1, most_queued);
  ASSERT_TRUE(run_clients_until(io, [&] { return service.errors.size() > 1; }));
  ASSERT_EQ(service.errors.size(), 2u);
  EXPECT_NE(service.errors[1].find(" bytes wait to be sent, the most of its socket's clients, which together would "
                                   "pass the limit of 524288 with 65536 more"),
            std::string::npos)
      << service.errors[1];
  EXPECT_TRUE(run_clients_until(io, [&] { return other.closed(); }));

  EXPECT_LE(most_queued, total_limit);
  EXPECT_EQ(regular.request("hello again"), "hello again");
  // Nothing is left counted once the last answer is written.
  EXPECT_TRUE(run_clients_until(io, [&] { return service.clients().count() == 1 && total.queued() == 0; }));
}

// Connections of another uid, made by a child process that has taken it:
// `idle` connections that send nothing, then `holding` that each send a
// "hold" request, then one that has begun a message.
// The child reports, on each byte the test writes to it, one byte for each
// of its connections in order: 'c' closed by the service, 'o' still open.
class other_uid_clients_t {
public:
  static constexpr uid_t uid = 65534;

  other_uid_clients_t(const std::string& path, std::size_t idle, std::size_t holding = 0) {
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
      std::vector<int> fds;
      for (std::size_t i = 0; i <= idle + holding; ++i) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        fds.push_back(fd);
      }
      const std::string hold = vx::test::frame("hold");
      for (std::size_t i = idle; i < idle + holding; ++i) {
        if (::write(fds[i], hold.data(), hold.size()) != static_cast<ssize_t>(hold.size())) ::_exit(1);
      }
      // The newest has a message under way: 4 bytes of its 100.
      const std::string begun = vx::test::frame(std::string(100, 'b')).substr(0, 8);
      if (::write(fds.back(), begun.data(), begun.size()) != static_cast<ssize_t>(begun.size())) ::_exit(1);
      char command;
      while (::read(control[0], &command, 1) == 1) {
        std::string states;
        for (const int fd : fds) {
          pollfd p{fd, POLLRDHUP, 0};
          states += ::poll(&p, 1, 0) == 1 ? 'c' : 'o';
        }
        if (::write(report[1], states.data(), states.size()) != static_cast<ssize_t>(states.size())) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    connections_ = idle + holding + 1;
  }
  ~other_uid_clients_t() {
    ::close(control_);
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string states() {
    static_cast<void>(::write(control_, "?", 1));
    std::string states(connections_, '?');
    std::size_t got = 0;
    while (got < states.size()) {
      const ssize_t n = ::read(report_, states.data() + got, states.size() - got);
      if (n <= 0) return "child gone";
      got += static_cast<std::size_t>(n);
    }
    return states;
  }

private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::size_t connections_ = 0;
};

// A socket of `slots` client slots, with descriptors to spare, served by a
// guarded service and open to clients of another uid.
struct reachable_socket_t {
  explicit reachable_socket_t(std::size_t slots) : limits{slots, 1 << 20, 1 << 20} {
    limits.descriptors = std::make_shared<vx::io::local_client_pool_t>([] { return std::size_t{100}; });
  }

  bool ready() {
    if (::chmod(dir.path().c_str(), 0711) != 0) return false;
    service.emplace(io, limits, path);
    return ::chmod(path.c_str(), 0777) == 0;
  }

  boost::asio::io_context io;
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("s");
  local_client_limits_t limits;
  std::optional<guarded_service_t> service;
};

// Another uid holding every slot of a socket gives way, newest idle
// connection first (never one with a message under way), until this test's
// uid holds its share: half of the slots. Then the next connection of this
// uid is refused, and the other uid keeps its half.
TEST(local_clients, a_uid_below_its_share_takes_the_slot_of_the_newest_idle_connection_of_the_uid_holding_most) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  vx::test::log_lines_t log;
  reachable_socket_t shared(4);
  ASSERT_TRUE(shared.ready());
  boost::asio::io_context& io = shared.io;
  const std::string& path = shared.path;
  guarded_service_t& service = *shared.service;

  other_uid_clients_t other(path, 3);
  ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == 4; }));
  run_clients_while_ready(io);
  EXPECT_EQ(other.states(), "oooo");

  local_peer_t first(io, path);
  EXPECT_EQ(first.request("first"), "first");
  EXPECT_EQ(other.states(), "ooco");
  local_peer_t second(io, path);
  EXPECT_EQ(second.request("second"), "second");
  EXPECT_EQ(other.states(), "occo");
  // At its share now: this uid's next connection finds no slot.
  local_peer_t third(io, path);
  ASSERT_TRUE(run_clients_until(io, [&] { return third.closed(); }));
  EXPECT_EQ(other.states(), "occo");
  EXPECT_EQ(first.request("still served"), "still served");

  const std::string closed = "Closed to make room for a local client of uid 0";
  EXPECT_EQ(std::count(service.errors.begin(), service.errors.end(), closed), 2) << ::testing::PrintToString(service.errors);
  EXPECT_EQ(service.clients().count(), 4u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Warning: Local client of uid 65534 at " + path +
                               " closed to make room for one of uid 0: its uid holds 4 of 4 clients, more than its "
                               "share of 2",
                           "Warning: Cannot accept local client at " + path + ": 4 clients connected already"}));
}

// Between two messages a connection may still wait for the answer to a
// request: one with a request in progress is never closed for another uid.
// The other uid's idle connection gives way; with none idle left, this
// uid's next connection is refused, until the requests are answered.
TEST(local_clients, a_connection_with_a_request_in_progress_never_gives_way) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  vx::test::log_lines_t log;
  reachable_socket_t shared(4);
  ASSERT_TRUE(shared.ready());
  boost::asio::io_context& io = shared.io;
  const std::string& path = shared.path;
  guarded_service_t& service = *shared.service;

  other_uid_clients_t other(path, 1, 2);
  ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == 4 && service.holding() == 2; }));
  run_clients_while_ready(io);
  EXPECT_EQ(other.states(), "oooo");

  local_peer_t first(io, path);
  EXPECT_EQ(first.request("first"), "first");
  EXPECT_EQ(other.states(), "cooo");
  // Below its share still, but nothing of the other uid's is idle.
  local_peer_t second(io, path);
  ASSERT_TRUE(run_clients_until(io, [&] { return second.closed(); }));
  EXPECT_EQ(other.states(), "cooo");

  // Answered, the newest of them is idle again and gives way.
  service.answer_held();
  ASSERT_TRUE(run_clients_until(io, [&] { return service.holding() == 0; }));
  run_clients_while_ready(io);
  local_peer_t third(io, path);
  EXPECT_EQ(third.request("third"), "third");
  EXPECT_EQ(other.states(), "coco");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Warning: Local client of uid 65534 at " + path +
                               " closed to make room for one of uid 0: its uid holds 4 of 4 clients, more than its "
                               "share of 2",
                           "Warning: Cannot accept local client at " + path + ": 4 clients connected already"}));
}

// One uid takes a socket's slots only while more than the reserve (an
// eighth) is free: its next client is refused with the reason, and another
// uid's clients, even one with a message under way, find slots beside it.
TEST(local_clients, one_uid_leaves_the_reserve_of_slots_to_another_uid) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  vx::test::log_lines_t log;
  constexpr std::size_t slots = 16;
  constexpr std::size_t kept = slots - vx::io::local_client_reserve(slots);
  reachable_socket_t shared(slots);
  ASSERT_TRUE(shared.ready());
  boost::asio::io_context& io = shared.io;
  const std::string& path = shared.path;
  guarded_service_t& service = *shared.service;

  std::list<local_peer_t> ours;
  for (std::size_t i = 0; i < kept; ++i) ours.emplace_back(io, path);
  ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == kept; }));
  local_peer_t refused(io, path);
  ASSERT_TRUE(run_clients_until(io, [&] { return refused.closed(); }));

  other_uid_clients_t other(path, 1);
  ASSERT_TRUE(run_clients_until(io, [&] { return service.served() == kept + 2; }));
  run_clients_while_ready(io);
  EXPECT_EQ(other.states(), "oo");
  EXPECT_EQ(ours.front().request("still served"), "still served");
  EXPECT_EQ(service.clients().count(), kept + 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Warning: Cannot accept local client of uid 0 at " + path +
                                                 ": its uid holds 14 of the 16 client slots of the socket, and the "
                                                 "last 2 are kept for uids holding fewer than 4"}));
}

}  // namespace
