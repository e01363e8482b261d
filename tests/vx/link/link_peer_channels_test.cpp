// Links that count the channels their peers open in the node's pool: an
// open the pool refuses is answered as the connection answers one it has no
// channel id for, and closes nothing; one of a source below its share in a
// full pool closes the newest channel of the source that holds most.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "ssh/connection.hpp"
#include "ssh/connection_messages.hpp"
#include "ssh/error.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "support/socket_pair.hpp"            // tests/support: frame
#include "vx/link/link.hpp"
#include "vx/link/link_recorders.hpp"  // tests/vx/link
#include "vx/link/peer_channels.hpp"

namespace vx::link::test {
namespace {

using zt::ssh::connection::connection_t;

const std::string pooled_type = "test@vexad.invalid";

share::party_t peer_source(const std::string& address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

// Two accepted links over scripted transports, from two sources, that
// count their peers' channels in one small pool: a source alone holds 3 of
// its 4 channels, a second is sure of 2.
class link_peer_channels_test : public ::testing::Test {
protected:
  using fake_transport_t = zt::ssh::test::fake_transport_layer_t;

  // One link and what its peer saw.
  struct side_t {
    std::shared_ptr<fake_transport_t::state_t> state = std::make_shared<fake_transport_t::state_t>();
    owner_t owner;
    std::unique_ptr<link_t> link;
    std::vector<channel_user_t*> accepted;
    std::vector<link_t::channel_position_t> positions;
    std::unique_ptr<acceptor_t> acceptor;

    void deliver(const std::string& payload) { fake_transport_t::deliver(state, payload); }
    // The peer asks for a channel whose id on its side is `id`.
    void open(std::uint32_t id) {
      deliver(zt::ssh::connection::build_channel_open(pooled_type, id, 0x30000, 0x8000, ""));
    }
    // The sent payloads with this message number, without it.
    std::vector<std::string> sent(unsigned char number) const {
      std::vector<std::string> result;
      for (const auto& payload : state->sent) {
        if (!payload.empty() && static_cast<unsigned char>(payload[0]) == number) result.push_back(payload.substr(1));
      }
      return result;
    }
  };

  void SetUp() override {
    start(a, "A", peer_source("192.0.2.1"));
    start(b, "B", peer_source("192.0.2.2"));
  }

  void start(side_t& side, const std::string& name, const share::party_t& party) {
    auto connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_t>(side.state));
    side.link = std::make_unique<link_t>(io, std::move(connection));
    side.link->name = name;
    side.link->party = party;
    side.link->count_peers_in(pool, bytes);
    side.link->start(&side.owner);
    side.acceptor = std::make_unique<acceptor_t>([this, &side](const std::string&, const std::string&,
                                                               link_t::channel_request_t&& request) {
      if (reject_all) {
        return side.link->reject_channel(std::move(request), std::make_exception_ptr(std::runtime_error("no")));
      }
      auto& user = users.emplace_back(side.link->name + std::to_string(side.accepted.size()));
      side.accepted.push_back(&user);
      side.positions.push_back(side.link->accept_channel(std::move(request), "", &user));
    });
    side.link->register_channel_acceptor(pooled_type, side.acceptor.get());
  }

  void poll() {
    io.restart();
    io.poll();
  }

  log_lines_t log;
  boost::asio::io_context io;
  peer_channels_t pool{
      share::limits_t{.node = 4, .guaranteed = 2, .reserve = 1, .guaranteed_shrinks = true, .gives_way = true}};
  peer_bytes_t bytes{io.get_executor()};
  std::deque<channel_user_t> users;
  bool reject_all = false;
  side_t a;
  side_t b;
};

TEST_F(link_peer_channels_test, an_open_past_the_sources_share_is_refused_with_resource_shortage_and_the_link_stays) {
  for (std::uint32_t id = 100; id < 104; ++id) a.open(id);
  poll();
  ASSERT_EQ(a.sent(91).size(), 3u);
  const auto failures = a.sent(92);
  ASSERT_EQ(failures.size(), 1u);
  const auto failure = zt::ssh::connection::parse_open_failure(failures[0]);
  EXPECT_EQ(failure.recipient, 103u);
  EXPECT_EQ(failure.reason, 4u);
  EXPECT_EQ(failure.description, "resource shortage");
  EXPECT_EQ(a.acceptor->requests, 3) << "a refused open never reaches the acceptor";
  EXPECT_TRUE(log.has("3 Link A: refusing channel test@vexad.invalid of source 192.0.2.1: its source holds its "
                      "share of the channels peers may hold (3 from its source, 3 in all, of the 4)"));
  EXPECT_TRUE(log.has("0 Link A: the channels peers may hold are held; rejecting"));

  // The link and its channels go on.
  EXPECT_TRUE(a.link->is_open());
  EXPECT_TRUE(a.owner.errors.empty());
  a.deliver(zt::ssh::connection::build_data(0, 0, vx::test::frame("still here")));
  poll();
  EXPECT_EQ(a.accepted[0]->messages, std::vector<std::string>{"still here"});
  for (const auto* user : a.accepted) EXPECT_TRUE(user->errors.empty());

  // A channel the peer closes gives its place back.
  a.deliver(zt::ssh::connection::build_channel_message(97, 1));
  poll();
  EXPECT_EQ(pool.held_by(a.link->party), 2u);
  a.open(104);
  poll();
  EXPECT_EQ(a.sent(91).size(), 4u);
  EXPECT_EQ(pool.held_by(a.link->party), 3u);

  // A link that fails gives all of its back.
  const auto lost = zt::ssh::make_disconnect_error_code(zt::ssh::disconnect_connection_lost);
  a.state->delegate->on_error(zt::ssh::exception_t(lost, zt::ssh::disconnect_connection_lost, ""));
  poll();
  EXPECT_EQ(pool.all(), 0u);
}

// What an acceptor refuses, or the connection can no longer open, is no
// longer counted.
TEST_F(link_peer_channels_test, an_open_answered_no_counts_nothing) {
  reject_all = true;
  for (std::uint32_t id = 100; id < 110; ++id) a.open(id);
  poll();
  EXPECT_EQ(a.sent(92).size(), 10u);
  EXPECT_EQ(pool.all(), 0u);
}

// The second source's open that finds the pool full takes the place of the
// newest channel of the first: that channel's user hears of it in a later
// turn, not inside the open, and its peer sees it close.
TEST_F(link_peer_channels_test, a_source_below_its_share_in_a_full_pool_closes_the_newest_channel_of_the_most) {
  for (std::uint32_t id = 100; id < 103; ++id) a.open(id);
  b.open(200);
  EXPECT_EQ(pool.all(), 4u);
  b.open(201);
  EXPECT_EQ(b.sent(91).size(), 2u);
  EXPECT_TRUE(a.accepted[2]->errors.empty()) << "not inside the open";
  EXPECT_EQ(pool.held_by(a.link->party), 2u) << "counted no more at once";
  EXPECT_EQ(pool.held_by(b.link->party), 2u);
  poll();
  EXPECT_EQ(a.accepted[2]->errors, std::vector<std::string>{"Channel closed: its source holds more than its share "
                                                            "of the channels peers may hold"});
  EXPECT_TRUE(a.accepted[0]->errors.empty());
  EXPECT_TRUE(a.accepted[1]->errors.empty());
  const auto closes = a.sent(97);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(zt::ssh::connection::parse_recipient(closes[0]), 102u);
  EXPECT_EQ(a.link->channel_count(), 2u);
  EXPECT_TRUE(a.link->is_open());
  EXPECT_TRUE(log.has("3 Link B: closing a channel of link A (source 192.0.2.1, 3 channels, the most) for channel "
                      "test@vexad.invalid of source 192.0.2.2 (1 from its source, 4 in all, 2 sources, a share of 2)"));
  // Both at the share: neither takes from the other.
  b.open(202);
  a.open(103);
  poll();
  EXPECT_EQ(b.sent(92).size(), 1u);
  EXPECT_EQ(a.sent(92).size(), 1u);
  EXPECT_EQ(pool.all(), 4u);
}

// A link this node opened counts by itself, whatever source its peer has
// besides; and a link closed here gives back all it held, its channels and
// the one being decided alike.
TEST_F(link_peer_channels_test, a_link_this_node_opened_counts_by_itself_and_a_closed_link_gives_all_back) {
  side_t c;
  start(c, "C", share::party_t::link(7));
  for (std::uint32_t id = 100; id < 103; ++id) a.open(id);
  c.open(300);
  c.open(301);
  poll();
  EXPECT_EQ(c.sent(91).size(), 2u) << "a link of ours is sure of its share beside a source";
  EXPECT_EQ(pool.held_by(c.link->party), 2u);
  EXPECT_EQ(pool.parties(), 2u);

  c.link->close();
  a.link->close();
  poll();
  EXPECT_EQ(pool.all(), 0u);
  EXPECT_EQ(pool.parties(), 0u);
}

}  // namespace
}  // namespace vx::link::test
