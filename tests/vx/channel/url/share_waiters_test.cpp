#include "vx/channel/url/share_waiters.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/channel/url/lindle_share.hpp"

namespace vx::channel::url {
namespace {

using share::amount_t;
using share::party_t;

constexpr share::limits_t small{.node = 100, .party = 50, .guaranteed = 10, .reserve = 30};

TEST(share_waiters, a_party_fits_up_to_a_node_total_that_only_its_own_holdings_move)
{
  const struct {
    const char* what;
    share::limits_t limits;
    amount_t party;
    amount_t amount;
    std::optional<amount_t> up_to;
  } cases[] = {
      {"within its guaranteed part, while the node has room", small, 0, 5, 95},
      {"its last unit past that part, from above the reserve", small, 10, 10, 51},
      {"past it, less the more it holds", small, 20, 1, 59},
      {"at its own bound, never", small, 50, 1, std::nullopt},
      {"its share reached even alone on the node", small, 45, 1, std::nullopt},
      {"nothing asked for", small, 50, 0, 100},
      {"the longest check of a source with none under way", lindle_check_share, 0, max_lindle_check_bytes,
       max_lindle_node_bytes - max_lindle_check_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const share::rule_t rule(c.limits);
    EXPECT_EQ(fits_while_node_holds(rule, c.party, c.amount), c.up_to);
  }
  static_assert(fits_while_node_holds(share::rule_t(small), 20, 1) == 59);
}

// Exactly where the rule's checks turn, for every shape it takes here.
TEST(share_waiters, the_node_total_found_is_where_the_check_turns)
{
  const share::limits_t shapes[] = {
      small,
      {.node = 200, .party = 200, .guaranteed = 0, .reserve = 0},
      {.node = 1000, .party = 400, .guaranteed = 100, .reserve = 500},
      {.node = 64, .party = 64, .guaranteed = 64, .reserve = 64, .flat_past_guaranteed = true},
  };
  std::mt19937_64 random(11);
  for (const auto& limits : shapes) {
    const share::rule_t rule(limits);
    for (int i = 0; i < 3000; ++i) {
      const amount_t party = random() % (limits.node + 2);
      const amount_t amount = random() % (limits.node / 4 + 2);
      const auto fits = [&](amount_t node) {
        return rule.check({.party = party, .node = node}, amount) == share::verdict_t::admit;
      };
      const auto up_to = fits_while_node_holds(rule, party, amount);
      SCOPED_TRACE("party " + std::to_string(party) + " amount " + std::to_string(amount));
      if (!up_to) {
        EXPECT_FALSE(fits(party));
        continue;
      }
      EXPECT_TRUE(fits(*up_to));
      EXPECT_TRUE(fits(party + (*up_to - party) / 2));
      if (*up_to < limits.node) EXPECT_FALSE(fits(*up_to + 1));
    }
  }
}

struct waiter_t {
  party_t party;
  amount_t amount;
  int name;
};

// The held work goes by the room its party has, not by when it came: a
// party below its guaranteed part before one past it, a party that must
// first have its own answered not at all, and a party's own work in the
// order it came.
TEST(share_waiters, held_work_goes_by_the_room_its_party_has_and_in_its_order)
{
  share_waiters_t<waiter_t> share(small);
  const party_t flooder = party_t::uid(1);
  const party_t other = party_t::uid(2);
  const party_t third = party_t::uid(3);
  share.take(flooder, 40);
  share.take(other, 30);
  share.take(third, 30);
  std::vector<waiter_t> waiters = {{flooder, 5, 1}, {third, 20, 2}, {other, 5, 3}, {flooder, 1, 4}};
  std::vector<share_waiters_t<waiter_t>::position_t> positions;
  for (auto& waiter : waiters) positions.push_back(share.hold(waiter.party, waiter, waiter.amount));
  EXPECT_EQ(share.next(), nullptr);
  EXPECT_EQ(share.waiting_parties(), 3u);

  std::vector<int> order;
  const auto release = [&] {
    while (waiter_t* next = share.next()) {
      order.push_back(next->name);
      share.leave(positions[next->name - 1]);
      share.take(next->party, next->amount);
    }
  };
  // The node holds the flooder's 40: other's 5, within its guaranteed part,
  // go though they came last; third's 20 reach past its part and no longer
  // fit beside them, and the flooder is past its share however little the
  // others hold.
  share.give_back(other, 30);
  share.give_back(third, 30);
  release();
  EXPECT_EQ(order, (std::vector<int>{3}));
  EXPECT_EQ(share.all(), 45u);
  // The flooder's answers come: its 5 and then its 1, within its part, go
  // before third's 20, which waited longer.
  share.give_back(flooder, 40);
  release();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 2}));
  EXPECT_EQ(share.waiting_parties(), 0u);
  EXPECT_EQ(share.held_by(flooder), 6u);
  EXPECT_EQ(share.all(), 31u);
}

// After any steps, next() gives held work that fits whenever some party's
// next held work does, and the one that fits while the node holds most;
// every count comes back to nothing as the work ends.
TEST(share_waiters, next_finds_what_fits_whatever_was_held_and_given_back)
{
  constexpr share::limits_t limits{.node = 400, .party = 200, .guaranteed = 40, .reserve = 100};
  const share::rule_t rule(limits);
  share_waiters_t<waiter_t> share(limits);
  std::mt19937_64 random(5);
  std::vector<party_t> parties;
  for (std::uint32_t n = 0; n < 12; ++n) parties.push_back(party_t::uid(n));
  std::map<int, waiter_t> held;
  std::map<int, share_waiters_t<waiter_t>::position_t> places;
  // What each party holds, in the order it took it.
  std::map<party_t, std::vector<amount_t>> taken;
  // Each party's held work in the order it came.
  std::map<party_t, std::vector<int>> queues;
  int name = 0;
  for (int step = 0; step < 20000; ++step) {
    const party_t party = parties[random() % parties.size()];
    switch (random() % 4) {
    case 0: {
      const amount_t amount = 1 + random() % 60;
      if (share.fits(party, amount)) {
        share.take(party, amount);
        taken[party].push_back(amount);
        break;
      }
      ++name;
      auto& waiter = held.emplace(name, waiter_t{party, amount, name}).first->second;
      places[name] = share.hold(party, waiter, amount);
      queues[party].push_back(name);
      break;
    }
    case 1:
    case 2:
      if (!taken[party].empty()) {
        share.give_back(party, taken[party].front());
        taken[party].erase(taken[party].begin());
      }
      break;
    default:
      // A waiter goes, wherever it is in its party's line.
      if (!queues[party].empty()) {
        auto& queue = queues[party];
        const auto gone = queue.begin() + random() % queue.size();
        share.leave(places.at(*gone));
        held.erase(*gone);
        places.erase(*gone);
        queue.erase(gone);
      }
    }
    // The reference: each party's oldest held work, weighed by a walk.
    std::optional<amount_t> best;
    for (const auto& [who, queue] : queues) {
      if (queue.empty()) continue;
      const waiter_t& first = held.at(queue.front());
      if (rule.check({.party = share.held_by(who), .node = share.all()}, first.amount) != share::verdict_t::admit)
        continue;
      const auto up_to = fits_while_node_holds(rule, share.held_by(who), first.amount);
      if (!best || *up_to > *best) best = up_to;
    }
    waiter_t* next = share.next();
    ASSERT_EQ(next != nullptr, best.has_value()) << "step " << step;
    if (!next) continue;
    auto& queue = queues[next->party];
    ASSERT_EQ(queue.front(), next->name) << "step " << step;
    EXPECT_EQ(fits_while_node_holds(rule, share.held_by(next->party), next->amount), best);
    // It goes.
    const waiter_t going = *next;
    share.leave(places.at(going.name));
    share.take(going.party, going.amount);
    taken[going.party].push_back(going.amount);
    held.erase(going.name);
    places.erase(going.name);
    queue.erase(queue.begin());
  }
  for (const auto& [gone, place] : places) share.leave(place);
  for (const auto& [party, amounts] : taken)
    for (const amount_t amount : amounts) share.give_back(party, amount);
  EXPECT_EQ(share.all(), 0u);
  EXPECT_EQ(share.waiting_parties(), 0u);
  EXPECT_EQ(share.next(), nullptr);
}

}  // namespace
}  // namespace vx::channel::url
