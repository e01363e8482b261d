#include "vx/link/peer_channels.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "vx/link/link_recorders.hpp"  // tests/vx/link

namespace vx::link {
namespace {

share::party_t source_party(const std::string& address) {
  return share::party_t::source(boost::asio::ip::make_address(address));
}

// A channel open in the pool: closing it for another gives its count back
// at once, as a link's channel does.
struct channel_t final : peer_channels_t::closable_t {
  channel_t(std::string name, peer_channels_t::hold_t taken) : name(std::move(name)), hold(std::move(taken)) {}
  std::string closable_name() const override { return name; }
  void close_for_channels() override {
    closed = true;
    hold.release();
  }
  std::string name;
  peer_channels_t::hold_t hold;
  bool closed = false;
};

// The channels of several parties in one pool, opened as a link opens them.
class opened_channels_t {
public:
  explicit opened_channels_t(const share::limits_t& limits = peer_channel_share) : pool(limits) {}

  // Whether one more of `party` was admitted; it is open at once.
  bool open(const share::party_t& party) {
    auto hold = pool.take(party, "L", "test@vexad.invalid");
    if (!hold) return false;
    auto& channel = channels.emplace_back(party.text() + " #" + std::to_string(channels.size()), std::move(*hold));
    channel.hold.join(pool.next_order(), channel);
    return true;
  }
  // Those closed for another party, by name.
  std::vector<std::string> closed() const {
    std::vector<std::string> names;
    for (const auto& channel : channels)
      if (channel.closed) names.push_back(channel.name);
    return names;
  }

  peer_channels_t pool;
  std::deque<channel_t> channels;
};

// The bound follows from the budget and what an idle channel holds; a
// source alone holds what the rule leaves it, is then refused without
// anything closing, and another source still takes its guaranteed part.
TEST(peer_channels, a_source_alone_is_refused_past_its_share_and_another_still_takes_its_guaranteed_channels) {
  EXPECT_LE(max_peer_channels * idle_channel_bytes, peer_channel_budget);
  EXPECT_GT((max_peer_channels + 1) * idle_channel_bytes, peer_channel_budget);
  opened_channels_t opened;
  const auto first = source_party("192.0.2.1");
  std::size_t admitted = 0;
  while (opened.open(first)) ++admitted;
  EXPECT_EQ(admitted, max_channels_of_one_source);
  EXPECT_FALSE(opened.open(first));
  EXPECT_TRUE(opened.closed().empty());
  for (std::size_t n = 0; n < guaranteed_source_channels; ++n) {
    ASSERT_TRUE(opened.open(source_party("2001:db8:0:7::1"))) << n;
  }
  // A link this node opened counts by itself, beside its peer's source.
  EXPECT_TRUE(opened.open(share::party_t::link(3)));
  EXPECT_EQ(opened.pool.held_by(first), max_channels_of_one_source);
  EXPECT_EQ(opened.pool.parties(), 3u);
  EXPECT_EQ(opened.pool.all(), max_channels_of_one_source + guaranteed_source_channels + 1);
  EXPECT_TRUE(opened.closed().empty());
}

// A hold counts from the decision until it goes, moved or not; a channel
// still opening counts too.
TEST(peer_channels, a_channel_counts_from_its_request_until_it_goes) {
  peer_channels_t pool;
  const auto party = source_party("192.0.2.1");
  auto pending = pool.take(party, "L", "t");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pool.held_by(party), 1u);
  peer_channels_t::hold_t moved = std::move(*pending);
  EXPECT_FALSE(pending->held());
  EXPECT_EQ(pool.all(), 1u);
  {
    auto other = pool.take(party, "L", "t");
    EXPECT_EQ(pool.held_by(party), 2u);
  }
  EXPECT_EQ(pool.held_by(party), 1u);
  moved.release();
  EXPECT_EQ(pool.all(), 0u);
  EXPECT_EQ(pool.parties(), 0u);
}

// In a full pool a source below its even share takes the place of the
// newest channel of the source that holds most, while that one holds more
// than the share; giving way settles, and one at its share is refused.
TEST(peer_channels, a_source_below_its_share_takes_the_place_of_the_newest_channel_of_the_source_holding_most) {
  test::log_lines_t log;
  const share::limits_t limits{
      .node = 8, .guaranteed = 4, .reserve = 2, .guaranteed_shrinks = true, .gives_way = true};
  opened_channels_t opened(limits);
  const auto a = source_party("192.0.2.1"), b = source_party("192.0.2.2"), c = source_party("192.0.2.3");
  struct step_t {
    share::party_t party;
    bool admitted;
    std::vector<std::string> closed;
  };
  const std::string a_text = a.text(), b_text = b.text();
  const step_t steps[] = {
      // Alone: its guaranteed 4, then one more of the room above the reserve.
      {a, true, {}},
      {a, true, {}},
      {a, true, {}},
      {a, true, {}},
      {a, true, {}},
      {a, false, {}},
      // A second source takes what is left up to its even share of 4...
      {b, true, {}},
      {b, true, {}},
      {b, true, {}},
      // ...its last in place of the newest of the first.
      {b, true, {a_text + " #4"}},
      {b, false, {a_text + " #4"}},
      {a, false, {a_text + " #4"}},
      // A third's share is 2: both give way once, the last to grow first.
      {c, true, {a_text + " #4", b_text + " #8"}},
      {c, true, {a_text + " #3", a_text + " #4", b_text + " #8"}},
      {c, false, {a_text + " #3", a_text + " #4", b_text + " #8"}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << n++ << ", " << step.party);
    EXPECT_EQ(opened.open(step.party), step.admitted);
    EXPECT_EQ(opened.closed(), step.closed);
    EXPECT_LE(opened.pool.all(), limits.node);
  }
  EXPECT_EQ(opened.pool.held_by(a), 3u);
  EXPECT_EQ(opened.pool.held_by(b), 3u);
  EXPECT_EQ(opened.pool.held_by(c), 2u);
  EXPECT_TRUE(log.has("3 Link L: closing " + a_text + " #4 (source 192.0.2.1, 5 channels, the most) for channel "
                      "test@vexad.invalid of source 192.0.2.2 (3 from its source, 8 in all, 2 sources, a share of 4)"));
  EXPECT_TRUE(log.has("3 Link L: refusing channel test@vexad.invalid of source 192.0.2.1: its source holds its share "
                      "of the channels peers may hold (5 from its source, 5 in all, of the 8)"));
}

// Only an open channel gives way: a source that holds most with channels
// still being opened closes nothing, and the new one is refused.
TEST(peer_channels, a_source_holding_only_channels_still_opening_closes_nothing) {
  const share::limits_t limits{.node = 4, .guaranteed = 4, .reserve = 0, .guaranteed_shrinks = true, .gives_way = true};
  peer_channels_t pool(limits);
  std::vector<peer_channels_t::hold_t> pending;
  for (int n = 0; n < 4; ++n) pending.push_back(*pool.take(source_party("192.0.2.1"), "L", "t"));
  EXPECT_FALSE(pool.take(source_party("192.0.2.2"), "L", "t"));
  EXPECT_EQ(pool.all(), 4u);
}

}  // namespace
}  // namespace vx::link
