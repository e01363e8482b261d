#include "vx/channel/url/share_waiters.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx/channel/url/lindle_share.hpp"

namespace vx::channel::url {
namespace {

using share::amount_t;
using share::party_t;

constexpr share::limits_t small{.node = 100, .party = 50, .guaranteed = 10, .reserve = 30};
// The same, its guaranteed parts shrinking to fit the reserve with room for one more.
constexpr share::limits_t fitting{
    .node = 100, .party = 50, .guaranteed = 10, .reserve = 30, .guaranteed_fits_reserve = true};

struct waiter_t {
  party_t party;
  amount_t amount;
  int name;
};

party_t party(int n) { return party_t::uid(static_cast<std::uint32_t>(n)); }

// Which party's held work goes now, and whether a party's new work is let
// in beside what waits, for what the parties hold and what waits, in order.
TEST(share_waiters, which_held_work_goes_and_what_new_work_goes_past_it)
{
  const struct {
    const char* what;
    share::limits_t limits;
    std::vector<std::pair<int, amount_t>> holds;
    std::vector<std::pair<int, amount_t>> held;
    std::optional<int> goes;
    std::pair<int, amount_t> new_work;
    bool new_work_fits;
  } cases[] = {
      {"the party that would hold least goes first, though it came last; more new work waits behind it",
       small, {{1, 40}}, {{1, 5}, {3, 20}, {2, 5}}, 2, {4, 6}, false},
      {"new work that leaves its party holding less goes before it", small, {{1, 40}}, {{3, 20}}, 3, {4, 6},
       true},
      {"a party at its own bound waits for its answers and keeps no other waiting, nor its own new work",
       small, {{1, 50}, {2, 10}}, {{1, 1}, {2, 1}}, 2, {1, 1}, false},
      // Party 3's 8 no longer fit the node; party 2's 3 would, but it
      // holds 6 already: it waits, and what frees goes to party 3 first.
      {"the first does not fit yet: none that would hold more goes past it", small, {{1, 89}, {2, 6}},
       {{3, 8}, {2, 3}}, std::nullopt, {4, 4}, true},
      {"of equals, the one that waited longest; new work waits behind them", small, {{1, 40}},
       {{2, 5}, {3, 5}}, 2, {4, 5}, false},
      // Beside nine sources the guaranteed part is 3, an even part of the
      // reserve with room for one more: eight of them at it leave a tenth
      // room in the reserve, while the plain pool would let them fill it.
      {"sources at their even part of the reserve are past their share", fitting,
       {{1, 60}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 3}, {9, 3}}, {{2, 1}}, std::nullopt, {10, 2},
       true},
      {"the plain pool lets them take the reserve", small,
       {{1, 60}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 3}, {9, 3}}, {{2, 1}}, 2, {10, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    share_waiters_t<waiter_t> share(c.limits);
    for (const auto& [who, amount] : c.holds) share.take(party(who), amount);
    std::vector<waiter_t> waiters;
    for (const auto& [who, amount] : c.held) waiters.push_back({party(who), amount, who});
    std::vector<share_waiters_t<waiter_t>::position_t> positions;
    for (auto& waiter : waiters) positions.push_back(share.hold(waiter.party, waiter, waiter.amount));
    waiter_t* next = share.next();
    EXPECT_EQ(next ? std::optional<int>(next->name) : std::nullopt, c.goes);
    EXPECT_EQ(share.fits(party(c.new_work.first), c.new_work.second), c.new_work_fits);
    for (const auto& position : positions) share.leave(position);
  }
}

// The held work goes as answers come: the party with least under way
// first, a party's own work in the order it came.
TEST(share_waiters, held_work_goes_as_answers_come_least_held_first_and_in_its_order)
{
  share_waiters_t<waiter_t> share(small);
  const party_t flooder = party(1);
  const party_t other = party(2);
  const party_t third = party(3);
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
  // The node holds the flooder's 40: other's 5 go first, though they came
  // last; third's 20 reach past its part and no longer fit beside them, and
  // the flooder is past its share however little the others hold.
  share.give_back(other, 30);
  share.give_back(third, 30);
  release();
  EXPECT_EQ(order, (std::vector<int>{3}));
  EXPECT_EQ(share.all(), 45u);
  // The flooder's answers come: with nothing under way its 5 and then its 1
  // leave it holding less than third's 20 would, and go first.
  share.give_back(flooder, 40);
  release();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 2}));
  EXPECT_EQ(share.waiting_parties(), 0u);
  EXPECT_EQ(share.held_by(flooder), 6u);
  EXPECT_EQ(share.all(), 31u);
}

// However many sources fill the pool of peers' checks, each taking all it
// is let in, one after another or all at once, a source with nothing under
// way finds room for a check; in the plain pool, where the guaranteed part
// stays, 17 sources just within theirs leave it none.
TEST(share_waiters, sources_filling_the_pool_leave_room_for_a_source_with_nothing)
{
  constexpr amount_t slow_check = lindle_check_cost_of(250000 + 40);
  constexpr amount_t small_check = lindle_check_cost_of(40);
  share::limits_t plain = lindle_check_share;
  plain.guaranteed_fits_reserve = false;
  const struct {
    const char* what;
    share::limits_t limits;
    int sources;
    // The most checks each source sends; it sends them all before the next comes.
    int each;
    bool one_after_another;
    bool room;
  } cases[] = {
      {"17 sources of 8 slow checks, one after another", lindle_check_share, 17, 8, true, true},
      {"17 sources of 8 slow checks at once", lindle_check_share, 17, 8, false, true},
      {"the same, the plain pool", plain, 17, 8, false, false},
      {"100 sources of as many as they are let at once", lindle_check_share, 100, 1000, false, true},
      {"1000 sources of one slow check at once", lindle_check_share, 1000, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    share_waiters_t<waiter_t> share(c.limits);
    std::vector<int> sent(c.sources, 0);
    std::vector<bool> stopped(c.sources, false);
    const auto send = [&](int n) {
      if (stopped[n] || sent[n] == c.each || !share.fits(party(n), slow_check)) {
        stopped[n] = true;
        return false;
      }
      share.take(party(n), slow_check);
      ++sent[n];
      return true;
    };
    if (c.one_after_another) {
      for (int n = 0; n < c.sources; ++n)
        while (send(n)) {
        }
    } else {
      for (bool any = true; any;) {
        any = false;
        for (int n = 0; n < c.sources; ++n) any = send(n) || any;
      }
    }
    // What is left taken by one more in checks as small as the new source's.
    const party_t filler = party(c.sources);
    while (share.fits(filler, small_check - 1)) share.take(filler, small_check - 1);
    EXPECT_EQ(share.fits(party(c.sources + 1), small_check), c.room) << share.all() << " held in all";
  }
}

// After any steps, next() gives the held work of the party that would hold
// least with it, when that fits, and fits() lets in only new work that the
// rule admits and no held work goes before; every count comes back to
// nothing as the work ends. For plain and shrinking guaranteed parts.
TEST(share_waiters, next_and_fits_follow_the_order_whatever_was_held_and_given_back)
{
  for (const share::limits_t limits : {share::limits_t{.node = 400, .party = 200, .guaranteed = 40, .reserve = 100},
                                       share::limits_t{.node = 400,
                                                       .party = 200,
                                                       .guaranteed = 40,
                                                       .reserve = 100,
                                                       .guaranteed_fits_reserve = true}}) {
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
    const auto admits = [&](const party_t& who, amount_t amount) {
      share::holdings_t holdings{.party = share.held_by(who), .node = share.all()};
      for (const auto& [other, amounts] : taken)
        if (other != who && share.held_by(other) > 0) ++holdings.other_parties;
      return rule.check(holdings, amount) == share::verdict_t::admit;
    };
    // The reference, by a walk: each party's oldest held work that fits
    // once the node holds only its party's, the least held with it first.
    const auto first = [&]() -> std::optional<std::pair<amount_t, int>> {
      std::optional<std::pair<amount_t, int>> best;
      for (const auto& [who, queue] : queues) {
        if (queue.empty()) continue;
        const waiter_t& front = held.at(queue.front());
        if (!fits_alone(rule, share.held_by(who), front.amount)) continue;
        const std::pair<amount_t, int> key{share.held_by(who) + front.amount, front.name};
        if (!best || key < *best) best = key;
      }
      return best;
    };
    int name = 0;
    for (int step = 0; step < 20000; ++step) {
      const party_t party = parties[random() % parties.size()];
      switch (random() % 4) {
      case 0: {
        const amount_t amount = 1 + random() % 60;
        const auto top = first();
        const bool fits = queues[party].empty() && (!top || top->first > share.held_by(party) + amount) &&
                          admits(party, amount);
        ASSERT_EQ(share.fits(party, amount), fits) << "step " << step;
        if (fits) {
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
      const auto top = first();
      const bool goes = top && admits(held.at(top->second).party, held.at(top->second).amount);
      waiter_t* next = share.next();
      ASSERT_EQ(next != nullptr, goes) << "step " << step;
      if (!next) continue;
      ASSERT_EQ(next->name, top->second) << "step " << step;
      // It goes.
      const waiter_t going = *next;
      share.leave(places.at(going.name));
      share.take(going.party, going.amount);
      taken[going.party].push_back(going.amount);
      held.erase(going.name);
      places.erase(going.name);
      queues[going.party].erase(queues[going.party].begin());
    }
    for (const auto& [gone, place] : places) share.leave(place);
    for (const auto& [party, amounts] : taken)
      for (const amount_t amount : amounts) share.give_back(party, amount);
    EXPECT_EQ(share.all(), 0u);
    EXPECT_EQ(share.waiting_parties(), 0u);
    EXPECT_EQ(share.next(), nullptr);
  }
}

}  // namespace
}  // namespace vx::channel::url
