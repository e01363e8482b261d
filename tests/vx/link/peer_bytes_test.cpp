#include "vx/link/peer_bytes.hpp"

#include <cstddef>
#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace vx::link {
namespace {

// A channel of the test: it records being asked to close, and its waits.
class bytes_channel_t : public peer_bytes_t::closable_t {
public:
  bytes_channel_t(peer_bytes_t& pool, const share::party_t& party, std::string name)
      : name_(std::move(name)), account(pool, party, pool.next_order(), *this) {}

  std::string closable_name() const override { return "channel " + name_; }
  void close_for_bytes() override { asked_to_close = true; }

  // Asks for `bytes` and records when they come.
  bool take(std::size_t bytes) {
    return account.take_or_wait(bytes, [this] { ++woken; });
  }

  std::string name_;
  bool asked_to_close = false;
  int woken = 0;
  peer_bytes_t::account_t account;
};

share::party_t source(const char* address) { return share::party_t::source(boost::asio::ip::make_address(address)); }

// A pool of 100 bytes: one party holds at most 60, each is sure of 40 (an
// even part with more than two), 20 are kept for parties below that, and a
// party below its even part in a full pool has channels of the one that
// holds most closed for it.
class peer_bytes_test : public ::testing::Test {
protected:
  bytes_channel_t& channel(const share::party_t& party) {
    return channels.emplace_back(pool, party, std::to_string(channels.size()));
  }
  // The channel goes, as a closed one does.
  void drop(bytes_channel_t& gone) {
    channels.remove_if([&](const bytes_channel_t& ch) { return &ch == &gone; });
  }

  vx::test::log_lines_t log;
  boost::asio::io_context io;
  peer_bytes_t pool{io.get_executor(), share::limits_t{.node = 100,
                                                        .party = 60,
                                                        .guaranteed = 40,
                                                        .reserve = 20,
                                                        .guaranteed_shrinks = true,
                                                        .gives_way = true}};
  std::list<bytes_channel_t> channels;
  const share::party_t a = source("192.0.2.1");
  const share::party_t b = source("192.0.2.2");
  const share::party_t c = source("192.0.2.3");
};

// Two messages of one party that each need more than half of what it may
// hold: the first takes all it needs, the second waits holding nothing more,
// and goes on once the first gives back. Were each to take part, both would
// wait for ever.
TEST_F(peer_bytes_test, messages_that_each_need_most_of_a_share_go_one_after_another) {
  bytes_channel_t& first = channel(a);
  bytes_channel_t& second = channel(a);
  EXPECT_TRUE(first.take(40));
  EXPECT_FALSE(second.take(40));
  EXPECT_TRUE(second.account.waiting());
  EXPECT_EQ(pool.held_by(a), 40u);
  EXPECT_EQ(second.woken, 0);
  first.account.give_back(40);
  EXPECT_EQ(second.woken, 1);
  EXPECT_EQ(second.account.held(), 40u);
  EXPECT_EQ(pool.held_by(a), 40u);
  EXPECT_EQ(pool.waiting(), 0u);
}

// What the rule admits, and the order in which waiters are served: the
// oldest of a party first, a party below its even share before one at it.
TEST_F(peer_bytes_test, takes_follow_the_rule_and_waiters_their_line) {
  struct case_t {
    const char* what;
    std::vector<std::pair<char, std::size_t>> held;  // party, bytes taken first
    char party;
    std::size_t bytes;
    bool taken;
  };
  const case_t cases[] = {
      {"within the guaranteed part", {}, 'a', 40, true},
      {"past it, from the room above the reserve", {{'a', 40}}, 'a', 20, true},
      {"past what one party may hold", {{'a', 40}, {'a', 20}}, 'a', 1, false},
      {"past the room left above the reserve, the less the more it holds", {{'a', 40}, {'b', 40}}, 'a', 10, false},
      {"another below its guaranteed part takes the reserve", {{'a', 60}, {'b', 30}}, 'c', 10, true},
      {"nothing past the node", {{'a', 60}, {'b', 40}}, 'c', 1, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<bytes_channel_t> held;
    const auto party_of = [&](char p) { return p == 'a' ? a : p == 'b' ? b : this->c; };
    for (const auto& [p, bytes] : c.held) ASSERT_TRUE(held.emplace_back(pool, party_of(p), "held").account.try_take(bytes));
    bytes_channel_t asking(pool, party_of(c.party), "asking");
    EXPECT_EQ(asking.account.try_take(c.bytes), c.taken);
  }
  EXPECT_EQ(pool.all(), 0u) << "every account gave back what it held as it went";
}

TEST_F(peer_bytes_test, a_party_takes_nothing_past_its_older_waiter) {
  bytes_channel_t& holding = channel(a);
  bytes_channel_t& large = channel(a);
  bytes_channel_t& small = channel(a);
  ASSERT_TRUE(holding.take(30));
  EXPECT_FALSE(large.take(40));
  // Would fit, but the large one waits first: a stream of small messages
  // never keeps a large one out.
  EXPECT_FALSE(small.account.try_take(5));
  EXPECT_FALSE(small.take(5));
  holding.account.give_back(30);
  EXPECT_EQ(large.woken, 1);
  EXPECT_EQ(small.woken, 1);
  EXPECT_EQ(pool.held_by(a), 45u);
}

TEST_F(peer_bytes_test, parties_at_their_share_step_aside_while_one_below_waits) {
  bytes_channel_t& of_a = channel(a);
  ASSERT_TRUE(of_a.take(55));
  ASSERT_TRUE(channel(c).take(40));
  bytes_channel_t& of_b = channel(b);
  EXPECT_FALSE(of_b.take(10));
  EXPECT_TRUE(of_a.asked_to_close);
  // Meanwhile those at or past their share take nothing, not even what fits.
  EXPECT_FALSE(channel(a).account.try_take(1));
  EXPECT_FALSE(channel(c).account.try_take(1));
  drop(of_a);
  EXPECT_EQ(of_b.woken, 1);
  EXPECT_EQ(pool.held_by(b), 10u);
  EXPECT_TRUE(channel(c).account.try_take(1)) << "none waits any more";
}

// A party below its even share that finds the pool full has the newest
// channels of the party that holds most closed for it, as many as free what
// it waits for, while that party keeps more than the share; it goes on once
// their bytes come back.
TEST_F(peer_bytes_test, a_party_below_its_share_in_a_full_pool_has_the_newest_channels_of_the_most_closed) {
  std::vector<bytes_channel_t*> of_a;
  for (int i = 0; i < 4; ++i) of_a.push_back(&channel(a));
  for (bytes_channel_t* ch : of_a) ASSERT_TRUE(ch->take(15));
  bytes_channel_t& of_b = channel(b);
  ASSERT_TRUE(of_b.take(40));
  ASSERT_EQ(pool.all(), 100u);

  bytes_channel_t& of_c = channel(c);
  EXPECT_FALSE(of_c.take(25));
  // a holds 60, past the even share of 33: its two newest go for the 25.
  EXPECT_FALSE(of_a[0]->asked_to_close);
  EXPECT_FALSE(of_a[1]->asked_to_close);
  EXPECT_TRUE(of_a[2]->asked_to_close);
  EXPECT_TRUE(of_a[3]->asked_to_close);
  EXPECT_FALSE(of_b.asked_to_close);
  EXPECT_TRUE(log.has("Warning: Peers' messages: closing 2 channels of source 192.0.2.1 (60 bytes, the most), the newest "
                      "channel 3, for channel 5 of source 192.0.2.3 waiting for 25 bytes (0 from its source, 100 in "
                      "all, 2 sources, a share of 33)"));
  // A channel asked to close takes nothing more.
  EXPECT_FALSE(of_a[3]->account.try_take(1));
  // Another wait of the same party closes none more: what goes covers it.
  EXPECT_FALSE(channel(c).take(1));
  EXPECT_EQ(std::count_if(of_a.begin(), of_a.end(), [](auto* ch) { return ch->asked_to_close; }), 2);

  // The closed channels go.
  drop(*of_a[3]);
  EXPECT_EQ(of_c.woken, 0) << "15 back, 25 waited for";
  drop(*of_a[2]);
  EXPECT_EQ(of_c.woken, 1);
  EXPECT_EQ(pool.held_by(c), 26u);
  EXPECT_EQ(pool.held_by(a), 30u);
}

// A channel closed for another party while it waited for more is given
// nothing more: what comes back goes to those that stay.
TEST_F(peer_bytes_test, a_channel_closed_for_another_waits_no_more) {
  bytes_channel_t& first = channel(a);
  bytes_channel_t& second = channel(a);
  ASSERT_TRUE(first.take(30));
  ASSERT_TRUE(second.take(30));
  EXPECT_FALSE(second.take(10)) << "a at its bound";
  ASSERT_TRUE(channel(b).take(40));
  bytes_channel_t& of_c = channel(c);
  EXPECT_FALSE(of_c.take(20));
  EXPECT_TRUE(second.asked_to_close);
  EXPECT_FALSE(second.account.waiting());
  first.account.give_back(30);
  EXPECT_EQ(second.woken, 0);
  EXPECT_EQ(of_c.woken, 1);
}

TEST_F(peer_bytes_test, an_account_that_goes_gives_back_and_leaves_the_line) {
  {
    bytes_channel_t holding(pool, a, "holding");
    ASSERT_TRUE(holding.take(50));
    bytes_channel_t waiting(pool, a, "waiting");
    EXPECT_FALSE(waiting.take(30));
    EXPECT_EQ(pool.waiting(), 1u);
  }
  EXPECT_EQ(pool.all(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);
  // The party's line is gone with it: a new channel takes at once.
  EXPECT_TRUE(channel(a).take(30));
}

}  // namespace
}  // namespace vx::link
