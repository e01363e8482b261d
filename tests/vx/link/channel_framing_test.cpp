#include "vx/link/channel_framing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_messages.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "support/socket_pair.hpp"            // tests/support: frame, frame_header
#include "vx/link/link_recorders.hpp"         // tests/vx/link

namespace vx::link::test {
namespace {

using namespace std::chrono_literals;

TEST(window_step, the_idle_window_opens_again_uncounted_and_a_busy_one_counts) {
  constexpr std::size_t kib = 1024;
  constexpr std::size_t busy_part = busy_window - idle_window;
  struct case_t {
    const char* what;
    std::size_t credit;
    std::size_t held;
    std::size_t counted;
    bool busy;
    std::size_t covered;
    window_step_t expected;
  };
  const case_t cases[] = {
      {"idle, little read", 3 * kib, 3 * kib, 0, false, 0, {}},
      {"idle, half the idle window read", 2 * kib, 2 * kib, 0, false, 0,
       {0, busy_part, busy_window - 2 * kib, 2 * kib}},
      {"idle, all of it read", 0, 0, 0, false, 0, {0, busy_part, busy_window, idle_window}},
      {"busy, nothing read", busy_window, busy_window, busy_part, true, 0, {}},
      {"busy, some read: the count falls with it", 150 * kib, 150 * kib, busy_part, true, 0,
       {busy_part - 146 * kib, 0, 0, 0}},
      {"busy, half read", 96 * kib, 96 * kib, busy_part, true, 0,
       {busy_part - 92 * kib, busy_part - 92 * kib, 96 * kib, 0}},
      {"busy, nearly all read", 1000, 1000, busy_part, true, 0,
       {busy_part, busy_part, busy_window - 1000, idle_window - 1000}},
      {"refused before, the window past the idle one still unread", 50 * kib, 50 * kib, 46 * kib, false, 0,
       {0, 0, 0, 0}},
      {"a buffer of unread bytes larger than the credit counts", 120 * kib, 150 * kib, busy_part, true, 0,
       {busy_part - 146 * kib, 0, 0, 0}},
      {"a body with room in its buffer: its rest opens uncounted", 3 * kib, 3 * kib, 0, false, 1 << 20,
       {0, 0, busy_window - 3 * kib, busy_window - 3 * kib}},
      {"a short body with room: the idle window and its rest", kib, kib, 0, false, 10 * kib,
       {0, busy_part - 10 * kib, busy_window - kib, idle_window + 9 * kib}},
      {"a window counted when its body had none comes back", 100 * kib, 100 * kib, 96 * kib, true, 150 * kib,
       {96 * kib, 0, 0, 0}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const window_step_t step = window_step(c.credit, c.held, c.counted, c.busy, c.covered);
    EXPECT_EQ(step.give_back, c.expected.give_back);
    EXPECT_EQ(step.ask, c.expected.ask);
    EXPECT_EQ(step.open, c.expected.open);
    EXPECT_EQ(step.open_refused, c.expected.open_refused);
  }
}

// One link over a scripted transport whose peer opens channels and sends
// what the test says, with the pool of peers' message bytes of the test.
class channel_framing_test : public ::testing::Test {
protected:
  using fake_transport_t = zt::ssh::test::fake_transport_layer_t;

  void SetUp() override {
    auto connection =
        std::make_unique<zt::ssh::connection::connection_t>(io, std::make_unique<fake_transport_t>(state));
    link = std::make_unique<link_t>(io, std::move(connection));
    link->name = "F";
    link->party = party;
    link->count_peers_in(channels, bytes);
    link->set_message_deadlines(200ms, 1 << 20);
    link->start(&owner);
    link->register_channel_acceptor(type, &acceptor);
  }

  // Opens a channel of the peer's: the users' index, and its local id.
  std::size_t open() {
    deliver(zt::ssh::connection::build_channel_open(type, static_cast<std::uint32_t>(100 + users.size()), 0x100000,
                                                    0x8000, ""));
    return users.size() - 1;
  }
  void send(std::size_t channel, const std::string& bytes) {
    deliver(zt::ssh::connection::build_data(static_cast<std::uint32_t>(channel), 0, bytes));
    poll();
  }
  void deliver(const std::string& payload) { fake_transport_t::deliver(state, payload); }
  void poll() {
    io.restart();
    io.poll();
  }
  void run_for(std::chrono::milliseconds time) {
    io.restart();
    io.run_for(time);
  }
  // The window the node gave channel `local` so far: the idle one it opened
  // with and each adjustment since.
  std::size_t window_given(std::uint32_t local) const {
    std::size_t given = idle_window;
    for (const auto& payload : state->sent) {
      if (payload.empty() || static_cast<unsigned char>(payload[0]) != 93) continue;
      const auto adjust = zt::ssh::connection::parse_window_adjust(std::string_view(payload).substr(1));
      if (adjust.recipient == 100 + local) given += adjust.bytes;
    }
    return given;
  }

  const std::string type = "framing@vexad.invalid";
  const share::party_t party = share::party_t::source(boost::asio::ip::make_address("192.0.2.9"));
  log_lines_t log;
  boost::asio::io_context io;
  std::shared_ptr<fake_transport_t::state_t> state = std::make_shared<fake_transport_t::state_t>();
  peer_channels_t channels;
  // One source may hold 1 MiB.
  peer_bytes_t bytes{io.get_executor(), share::limits_t{.node = 4 << 20, .party = 1 << 20, .guaranteed = 1 << 20}};
  std::deque<channel_user_t> users;
  std::vector<link_t::channel_position_t> positions;
  acceptor_t acceptor{[this](const std::string&, const std::string&, link_t::channel_request_t&& request) {
    positions.push_back(link->accept_channel(std::move(request), "", &users.emplace_back()));
  }};
  owner_t owner;
  std::unique_ptr<link_t> link;
};

// A message takes the buffer it will need at once, as its body begins, and
// gives it back once its user has it and the channel reads on. Its rest
// has room there, so the window opens for it without asking the pool.
TEST_F(channel_framing_test, a_message_holds_its_whole_buffer_from_its_first_bytes_until_it_is_taken) {
  const std::size_t ch = open();
  const std::string body(100000, 'b');
  send(ch, vx::test::frame_header(body.size()) + body.substr(0, 1000));
  EXPECT_GE(bytes.held_by(party), body.size());
  EXPECT_LE(bytes.held_by(party), body.size() + busy_window - idle_window) << "and what the busy window counts";
  EXPECT_GE(window_given(0), busy_window) << "wide open at once";
  std::size_t sent = 1000;
  while (sent < body.size()) {
    const std::size_t room = window_given(0) - 4 - sent;
    ASSERT_GT(room, 0u);
    const std::size_t part = std::min<std::size_t>({room, body.size() - sent, 0x8000});
    send(ch, body.substr(sent, part));
    sent += part;
  }
  ASSERT_EQ(users[ch].messages.size(), 1u);
  EXPECT_TRUE(users[ch].messages[0] == body);
  // The busy window stays counted while the peer may fill it.
  EXPECT_LE(bytes.held_by(party), busy_window - idle_window);
  EXPECT_TRUE(users[ch].errors.empty());
}

// A message whose buffer does not fit what its source may hold waits: the
// channel reads nothing more and opens no window, so the peer waits; it
// goes on, and arrives whole, once the other message's bytes come back.
TEST_F(channel_framing_test, a_message_that_does_not_fit_waits_unread_and_goes_on_when_bytes_come_back) {
  const std::size_t first = open();
  const std::size_t second = open();
  const std::string large(700000, 'L');
  const std::string other(600000, 'O');
  send(first, vx::test::frame_header(large.size()) + large.substr(0, 1000));
  send(second, vx::test::frame_header(other.size()) + other.substr(0, 1000));
  EXPECT_EQ(bytes.waiting(), 1u);
  EXPECT_TRUE(log.has("3 Peers' messages: a channel of link F waits for 600000 bytes: source 192.0.2.9 holds " +
                      std::to_string(bytes.held_by(party)) + " (sure of 1048576), all peers " +
                      std::to_string(bytes.all()) + " of the 4194304"));
  const std::size_t second_window = window_given(1);
  EXPECT_EQ(second_window, idle_window) << "no window past the idle one while it waits";

  // The first message's buffer counts already: its window stays open for
  // its rest however the pool stands.
  std::size_t sent = 1000;
  while (sent < large.size()) {
    const std::size_t room = window_given(0) - 4 - sent;
    ASSERT_GE(room, std::min<std::size_t>(large.size() - sent, 0x8000)) << sent;
    const std::size_t part = std::min<std::size_t>({room, large.size() - sent, 0x8000});
    send(first, large.substr(sent, part));
    sent += part;
  }
  ASSERT_EQ(users[first].messages.size(), 1u);
  poll();
  EXPECT_EQ(bytes.waiting(), 0u);
  sent = 1000;
  while (sent < other.size()) {
    const std::size_t part = std::min<std::size_t>({window_given(1) - 4 - sent, other.size() - sent, 0x8000});
    ASSERT_GT(part, 0u) << "the window opens once it has its bytes";
    send(second, other.substr(sent, part));
    sent += part;
  }
  ASSERT_EQ(users[second].messages.size(), 1u);
  EXPECT_TRUE(users[second].messages[0] == other);
}

// A channel whose message waits for the pool reads nothing, so it would
// hear of its peer's close only once its bytes came: it ends at once, and
// its place in the line goes.
TEST_F(channel_framing_test, a_message_waiting_for_bytes_ends_with_its_channel) {
  const std::size_t holding = open();
  const std::size_t waiting = open();
  send(holding, vx::test::frame_header(900000) + "x");
  send(waiting, vx::test::frame_header(900000) + "y");
  ASSERT_EQ(bytes.waiting(), 1u);
  deliver(zt::ssh::connection::build_channel_message(97, static_cast<std::uint32_t>(waiting)));
  poll();
  EXPECT_EQ(users[waiting].errors, std::vector<std::string>{"SSH:21 Channel has been closed"});
  EXPECT_EQ(bytes.waiting(), 0u);
  EXPECT_TRUE(users[holding].errors.empty());
}

// A message its user does not take stays in the channel's buffer, counted,
// and the channel reads no further until the user asks again.
TEST_F(channel_framing_test, a_message_the_user_does_not_take_stays_counted_until_it_does) {
  const std::size_t ch = open();
  users[ch].taking = false;
  // Less than half the idle window: the channel stays idle.
  send(ch, vx::test::frame(std::string(1000, 'k')) + vx::test::frame("next"));
  EXPECT_TRUE(users[ch].messages.empty());
  EXPECT_GE(bytes.held_by(party), 1000u);
  users[ch].taking = true;
  link->resume_receive(positions[ch]);
  EXPECT_TRUE(users[ch].messages.empty()) << "handed over in a later turn";
  poll();
  EXPECT_EQ(users[ch].messages, (std::vector<std::string>{std::string(1000, 'k'), "next"}));
  EXPECT_EQ(bytes.held_by(party), 0u);
}

// A copy its user keeps of a message counts with the channel, after the
// channel's buffer has gone, until the user lets it go; with the channel it
// all goes.
TEST_F(channel_framing_test, a_copy_the_user_keeps_counts_with_the_channel) {
  const std::size_t ch = open();
  send(ch, vx::test::frame(std::string(1000, 'c')));
  ASSERT_EQ(users[ch].messages.size(), 1u);
  link->keep_received(positions[ch], 1000);
  poll();
  EXPECT_EQ(bytes.held_by(party), 1000u);
  link->let_go_received(positions[ch], 400);
  EXPECT_EQ(bytes.held_by(party), 600u);
  link->close_channel(positions[ch]);
  EXPECT_EQ(bytes.held_by(party), 0u);
}

// A message that stops arriving, or arrives too slowly, ends its channel
// with the reason; the link and its other channels go on, and what the
// message held goes back.
TEST_F(channel_framing_test, a_message_that_misses_its_deadline_ends_only_its_channel) {
  const std::size_t stalled = open();
  const std::size_t slow = open();
  const std::size_t fine = open();
  send(stalled, vx::test::frame_header(5000) + "abc");
  send(slow, vx::test::frame_header(500000) + "x");
  const auto start = std::chrono::steady_clock::now();
  // A byte every 50 ms keeps the slow one in progress, far below the rate.
  while (users[slow].errors.empty() && std::chrono::steady_clock::now() - start < 5s) {
    send(slow, "y");
    run_for(50ms);
  }
  EXPECT_EQ(users[stalled].errors, std::vector<std::string>{"Message not completed: no byte of it arrived for 200 ms"});
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(io::whole_message_time(200ms, 500000, 1 << 20));
  EXPECT_EQ(users[slow].errors,
            std::vector<std::string>{"Message of 500000 bytes not completed within " + std::to_string(whole.count()) +
                                     " ms"});
  send(fine, vx::test::frame("still"));
  EXPECT_EQ(users[fine].messages, std::vector<std::string>{"still"});
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(link->channel_count(), 1u);
  EXPECT_EQ(bytes.held_by(party), 0u);
}

}  // namespace
}  // namespace vx::link::test
