#include "io/read_allowance.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

using vx::io::read_allowance_t;

// Whether a party holding `held` may take `bytes` more within its limit.
bool within_party_limit(std::size_t held, std::size_t bytes, std::size_t party_limit)
{
  return bytes <= party_limit && held <= party_limit - bytes;
}

// The party of local clients of a uid, by its number.
read_allowance_t::party_t p(std::uint32_t uid) { return read_allowance_t::party_t::uid(uid); }

// A new share whose message may hold `claim` bytes.
read_allowance_t::share_position_t join_claiming(read_allowance_t& allowance, std::size_t claim,
                                                 const read_allowance_t::party_t& party = p(0))
{
  auto share = allowance.join(party);
  allowance.claim(share, claim);
  return share;
}

// A message that ends wakes, oldest first, the waiters whose bytes now fit,
// with their bytes taken; the others go on waiting without being called.
TEST(read_allowance, a_give_back_wakes_only_the_waiters_that_can_go_on)
{
  struct case_t {
    const char* name;
    std::vector<std::size_t> waiting;  // bytes each waiter asks for, oldest first
    std::vector<std::size_t> woken;    // which of them are woken
    std::size_t taken;
  };
  const case_t cases[] = {
      {"all fit", {30, 20, 50}, {0, 1, 2}, 100},
      {"the oldest first", {60, 30, 50}, {0, 1}, 90},
      {"the first may take it all", {100, 70, 20}, {0}, 100},
      {"none fits", {101}, {}, 0},
      {"a new message does not pass an older one", {60, 50, 30}, {0}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_allowance_t allowance(100);
    auto holder = join_claiming(allowance, 100);
    ASSERT_TRUE(allowance.take(holder, 100));
    std::vector<read_allowance_t::share_position_t> shares;
    std::vector<std::size_t> woken;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      shares.push_back(join_claiming(allowance, c.waiting[i]));
      EXPECT_FALSE(allowance.take(shares.back(), c.waiting[i]));
      allowance.wait(shares.back(), c.waiting[i], [&woken, i] { woken.push_back(i); });
    }
    allowance.give_back(holder);
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(allowance.waiting(), c.waiting.size() - c.woken.size());
    EXPECT_EQ(allowance.taken(), c.taken);
  }
}

// A waiting message is not passed for ever: while it waits, a new message
// takes nothing and waits behind it, and once the messages under way end it
// goes on. A sender of one medium message after another kept the largest
// waiting for as long as it went on.
TEST(read_allowance, a_waiting_message_is_not_passed_by_new_ones)
{
  read_allowance_t allowance(100);
  auto under_way = join_claiming(allowance, 70);
  ASSERT_TRUE(allowance.take(under_way, 60));
  auto large = join_claiming(allowance, 80);
  ASSERT_TRUE(allowance.take(large, 10));
  ASSERT_FALSE(allowance.take(large, 40));
  bool large_woken = false;
  allowance.wait(large, 40, [&] { large_woken = true; });

  auto medium = allowance.join(p(0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    allowance.claim(medium, 20);
    EXPECT_FALSE(allowance.take(medium, 20));
    allowance.give_back(medium);
    EXPECT_FALSE(large_woken);
  }
  // A message under way still goes on while the large one waits.
  EXPECT_TRUE(allowance.take(under_way, 10));
  EXPECT_FALSE(large_woken);
  allowance.give_back(under_way);
  EXPECT_TRUE(large_woken);
  EXPECT_EQ(allowance.taken(), 50u);
  EXPECT_EQ(allowance.waiting(), 0u);
  allowance.claim(medium, 20);
  EXPECT_TRUE(allowance.take(medium, 20));
}

// A waiter that goes away (its client hung up) lets those it held back go on.
TEST(read_allowance, a_cancelled_waiter_lets_the_younger_ones_go_on)
{
  read_allowance_t allowance(100);
  auto holder = join_claiming(allowance, 50);
  ASSERT_TRUE(allowance.take(holder, 50));
  auto large = join_claiming(allowance, 80);
  ASSERT_FALSE(allowance.take(large, 80));
  const auto large_wait = allowance.wait(large, 80, [] { FAIL() << "woken after its cancel"; });
  auto small = join_claiming(allowance, 20);
  ASSERT_FALSE(allowance.take(small, 20));
  bool small_woken = false;
  allowance.wait(small, 20, [&] { small_woken = true; });
  allowance.cancel(large_wait);
  EXPECT_TRUE(small_woken) << "at once, not only once the cancelled stream leaves";
  allowance.leave(large);
  EXPECT_EQ(allowance.taken(), 70u);
}

// One party over many streams holds at most its limit: its further messages
// wait, and another party's message goes on beside them at once, even behind
// them in the queue. Its own younger messages stay behind its older ones.
TEST(read_allowance, one_party_over_many_streams_leaves_another_party_its_room)
{
  const read_allowance_t::party_t many = p(65534);
  const read_allowance_t::party_t other = p(1000);
  read_allowance_t allowance(100, 50);
  EXPECT_EQ(allowance.party_limit(), 50u);
  std::vector<read_allowance_t::share_position_t> holders;
  std::vector<std::size_t> woken;
  for (std::size_t i = 0; i < 6; ++i) {
    holders.push_back(join_claiming(allowance, 20, many));
    if (allowance.take(holders.back(), 20)) continue;
    EXPECT_GE(i, 2u);
    EXPECT_EQ(allowance.party_bound(holders.back(), 20), read_allowance_t::party_bound_t::limit);
    allowance.wait(holders.back(), 20, [&woken, i] { woken.push_back(i); });
  }
  EXPECT_EQ(allowance.held_by(many), 40u);
  // Within its party's limit, but behind the party's others.
  auto small = join_claiming(allowance, 5, many);
  EXPECT_FALSE(allowance.take(small, 5));
  EXPECT_EQ(allowance.party_bound(small, 5), read_allowance_t::party_bound_t::none);
  allowance.wait(small, 5, [&woken] { woken.push_back(6); });
  EXPECT_EQ(allowance.waiting(), 5u);

  auto honest = join_claiming(allowance, 50, other);
  EXPECT_EQ(allowance.party_bound(honest, 50), read_allowance_t::party_bound_t::none);
  EXPECT_TRUE(allowance.take(honest, 50));
  EXPECT_EQ(allowance.held_by(other), 50u);

  // A holder that ends lets the oldest of its own party's waiters go on.
  allowance.give_back(holders[0]);
  EXPECT_EQ(woken, std::vector<std::size_t>{2});
  EXPECT_EQ(allowance.held_by(many), 40u);
  allowance.give_back(honest);
  EXPECT_EQ(woken, std::vector<std::size_t>{2});
  EXPECT_EQ(allowance.taken(), 40u);
}

// While a party below its share waits, a party holding its share or more
// starts nothing new: its queued messages step aside, and the bytes its
// messages give back go to the other party first.
TEST(read_allowance, a_party_holding_its_share_steps_aside_for_another_that_waits)
{
  const read_allowance_t::party_t hog = p(7);
  const read_allowance_t::party_t other = p(8);
  read_allowance_t allowance(100);
  auto large = join_claiming(allowance, 60, hog);
  auto medium = join_claiming(allowance, 30, hog);
  ASSERT_TRUE(allowance.take(large, 60));
  ASSERT_TRUE(allowance.take(medium, 30));
  std::vector<std::string> woken;
  const auto queue = [&](read_allowance_t::share_position_t share, std::size_t bytes, const std::string& name) {
    EXPECT_FALSE(allowance.take(share, bytes)) << name;
    allowance.wait(share, bytes, [&woken, name] { woken.push_back(name); });
  };
  auto queued_1 = join_claiming(allowance, 30, hog);
  queue(queued_1, 30, "hog 1");
  auto queued_2 = join_claiming(allowance, 30, hog);
  queue(queued_2, 30, "hog 2");
  auto honest = join_claiming(allowance, 30, other);
  queue(honest, 30, "other");
  auto queued_3 = join_claiming(allowance, 10, hog);
  EXPECT_EQ(allowance.party_bound(queued_3, 10), read_allowance_t::party_bound_t::share);
  queue(queued_3, 10, "hog 3");

  allowance.give_back(medium);
  EXPECT_EQ(woken, std::vector<std::string>{"other"});
  EXPECT_EQ(allowance.held_by(other), 30u);
  // Nobody below its share waits now: the hog's queue goes on in its order.
  allowance.give_back(large);
  EXPECT_EQ(woken, (std::vector<std::string>{"other", "hog 1", "hog 2", "hog 3"}));
  EXPECT_EQ(allowance.taken(), 100u);
}

// A party holding its share steps aside with its new messages only: its
// messages under way, waiting for more, still hold back the other parties'
// new ones. Otherwise parties below their share, ending one small message
// and starting the next, could keep the bytes a message under way needs
// taken for as long as they like, while that message, waiting, never met its
// deadline.
TEST(read_allowance, a_message_under_way_of_a_party_at_its_share_is_not_passed_by_new_ones)
{
  const read_allowance_t::party_t large = p(1);
  const read_allowance_t::party_t churner = p(2);
  read_allowance_t allowance(100);
  // Two parties: a share of 50 each. The large party holds 50 in two
  // messages under way, each waiting for 20 more.
  auto first = join_claiming(allowance, 45, large);
  auto second = join_claiming(allowance, 45, large);
  ASSERT_TRUE(allowance.take(first, 25));
  ASSERT_TRUE(allowance.take(second, 25));
  // The other party holds 45 in messages of 5 that lack only their last byte.
  std::deque<read_allowance_t::share_position_t> small;
  for (int i = 0; i < 9; ++i) {
    small.push_back(join_claiming(allowance, 5, churner));
    ASSERT_TRUE(allowance.take(small.back(), 5));
  }
  std::vector<std::string> woken;
  for (auto share : {first, second}) {
    ASSERT_FALSE(allowance.take(share, 20));
    allowance.wait(share, 20, [&woken] { woken.push_back("large"); });
  }
  // Each of its messages that ends, another starts, waiting at first.
  for (int round = 0; round < 20; ++round) {
    auto next = join_claiming(allowance, 5, churner);
    if (allowance.take(next, 5)) {
      woken.push_back("small");
    } else {
      allowance.wait(next, 5, [&woken] { woken.push_back("small"); });
    }
    small.push_back(next);
    allowance.give_back(small.front());
    small.pop_front();
  }
  // Only the messages under way ahead of them held them back.
  ASSERT_GE(woken.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(woken.begin(), woken.begin() + 2), (std::vector<std::string>{"large", "large"}));
  EXPECT_EQ(allowance.held_by(large), 90u);
  EXPECT_LE(allowance.taken(), 100u);
}

// A take that would leave a party unable to finish its messages within its
// limit is refused, as one that the allowance as a whole could not finish.
TEST(read_allowance, a_take_is_refused_when_a_party_could_not_finish_within_its_limit)
{
  struct case_t {
    const char* name;
    std::size_t first_held;   // of a claim of 40
    std::size_t second_held;  // of a claim of 40
    std::size_t take_second;
    bool taken;
  };
  const case_t cases[] = {
      {"the first can still finish", 30, 0, 10, true},
      {"neither could finish", 30, 10, 10, false},
      {"the second finishes first", 10, 30, 10, true},
      {"past the limit at once", 0, 10, 41, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_allowance_t allowance(100, 50);
    auto first = join_claiming(allowance, 40, p(1));
    auto second = join_claiming(allowance, 40, p(1));
    if (c.first_held != 0) {
      ASSERT_TRUE(allowance.take(first, c.first_held));
    }
    if (c.second_held != 0) {
      ASSERT_TRUE(allowance.take(second, c.second_held));
    }
    EXPECT_EQ(allowance.take(second, c.take_second), c.taken);
    EXPECT_EQ(allowance.held_by(p(1)), c.first_held + c.second_held + (c.taken ? c.take_second : 0));
  }
}

// Streams of a few parties send random messages in random steps, each
// waiting whenever it is refused. However the steps fall, every message
// ends: some stream can always go on, and no party and no total is passed.
TEST(read_allowance, streams_of_many_parties_always_finish_their_messages)
{
  struct setup_t {
    std::size_t limit;
    std::size_t party_limit;
    std::size_t parties;
    std::size_t streams;
  };
  const setup_t setups[] = {{100, 100, 1, 8}, {100, 50, 2, 8}, {100, 40, 3, 12}, {1000, 300, 5, 40}, {64, 16, 8, 30}};
  for (const auto& setup : setups) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE("limit " + std::to_string(setup.limit) + " party limit " + std::to_string(setup.party_limit) +
                   " parties " + std::to_string(setup.parties) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      read_allowance_t allowance(setup.limit, setup.party_limit);
      struct stream_t {
        read_allowance_t::party_t party;
        read_allowance_t::share_position_t share;
        std::size_t claim = 0;
        std::size_t held = 0;
        std::size_t step = 0;
        std::size_t messages_left = 5;
        bool waiting = false;
      };
      std::deque<stream_t> streams;
      for (std::size_t i = 0; i < setup.streams; ++i) {
        const auto party = p(static_cast<std::uint32_t>(i % setup.parties));
        streams.push_back({party, allowance.join(party)});
      }
      const auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
      };
      std::size_t messages_ended = 0;
      for (int turn = 0; turn < 100000; ++turn) {
        std::vector<stream_t*> ready;
        for (auto& stream : streams) {
          if (!stream.waiting && (stream.messages_left != 0 || stream.claim != 0)) ready.push_back(&stream);
        }
        if (ready.empty()) break;
        stream_t& stream = *ready[pick(0, ready.size() - 1)];
        if (stream.claim == 0) {
          stream.claim = pick(1, setup.party_limit);
          stream.held = 0;
          --stream.messages_left;
          allowance.claim(stream.share, stream.claim);
        } else if (stream.held == stream.claim) {
          allowance.give_back(stream.share);
          stream.claim = 0;
          ++messages_ended;
        } else {
          stream.step = std::min(pick(1, stream.claim), stream.claim - stream.held);
          if (allowance.take(stream.share, stream.step)) {
            stream.held += stream.step;
          } else {
            stream.waiting = true;
            allowance.wait(stream.share, stream.step, [&stream] {
              stream.waiting = false;
              stream.held += stream.step;
            });
          }
        }
        ASSERT_LE(allowance.taken(), setup.limit);
        for (std::size_t party = 0; party < setup.parties; ++party) {
          ASSERT_LE(allowance.held_by(p(static_cast<std::uint32_t>(party))), setup.party_limit);
        }
      }
      std::size_t stuck = 0;
      for (const auto& stream : streams) stuck += stream.waiting ? 1 : 0;
      EXPECT_EQ(stuck, 0u) << "streams wait with nobody left to give back";
      EXPECT_EQ(messages_ended, 5 * setup.streams);
      EXPECT_EQ(allowance.taken(), 0u);
    }
  }
}

// What the test knows of the streams: each share as the allowance should
// hold it, by the calls made and the waiters woken.
struct streams_model_t {
  struct share_t {
    std::size_t party;
    read_allowance_t::share_position_t position;
    std::size_t claim = 0;
    std::size_t held = 0;
    bool waiting = false;
    std::size_t wait_bytes = 0;
    read_allowance_t::wait_position_t wait;
  };

  std::size_t limit;
  std::size_t party_limit;
  std::size_t parties;
  std::list<share_t> shares;

  std::size_t taken() const {
    std::size_t taken = 0;
    for (const auto& share : shares) taken += share.held;
    return taken;
  }
  std::vector<std::size_t> held_by_party() const {
    std::vector<std::size_t> held(parties, 0);
    for (const auto& share : shares) held[share.party] += share.held;
    return held;
  }
};

// The check the allowance made before it kept its orders: every share
// under way in a list, sorted by what it wants, walked again and again,
// each that can finish giving back what it holds, until none can. Kept here
// as the reference those orders must agree with on every take.
struct walked_share_t {
  std::size_t wanted;
  std::size_t held;
  std::size_t party;
};

bool finish_in_turn(std::vector<walked_share_t> under_way, std::size_t free, std::vector<std::size_t> trial_held,
                    std::size_t party_limit)
{
  std::sort(under_way.begin(), under_way.end(),
            [](const walked_share_t& a, const walked_share_t& b) { return a.wanted < b.wanted; });
  for (bool finished_one = true; finished_one && !under_way.empty();) {
    finished_one = false;
    std::size_t kept = 0;
    for (const auto& share : under_way) {
      if (share.wanted <= free && within_party_limit(trial_held[share.party], share.wanted, party_limit)) {
        free += share.held;
        trial_held[share.party] -= share.held;
        finished_one = true;
      } else {
        under_way[kept++] = share;
      }
    }
    under_way.resize(kept);
  }
  return under_way.empty();
}

struct walk_verdict_t {
  bool granted;
  // Whether it took the walk to decide, and over every share because some
  // held bytes outside a claim.
  bool walked = false;
  bool unclaimed = false;
};

// How the allowance decided a take of `bytes` for `granted` once past the
// line of waiters: the limits, then the shortcuts, then the walk.
walk_verdict_t old_grant(const streams_model_t& model, const streams_model_t::share_t& granted, std::size_t bytes)
{
  const std::size_t taken = model.taken();
  std::vector<std::size_t> held = model.held_by_party();
  const std::size_t limit = model.limit;
  const std::size_t party_limit = model.party_limit;
  if (bytes > limit - taken || granted.held + bytes > granted.claim ||
      !within_party_limit(held[granted.party], bytes, party_limit)) {
    return {false};
  }
  const std::size_t free = limit - taken - bytes;
  held[granted.party] += bytes;
  const auto held_now = [&](const streams_model_t::share_t& share) {
    return share.held + (&share == &granted ? bytes : 0);
  };
  std::vector<walked_share_t> under_way;
  const bool unclaimed = std::any_of(model.shares.begin(), model.shares.end(),
                                     [&](const streams_model_t::share_t& share) {
                                       return share.claim == 0 && held_now(share) != 0;
                                     });
  if (unclaimed) {
    for (const auto& share : model.shares) {
      if (share.claim != 0) under_way.push_back({share.claim - held_now(share), held_now(share), share.party});
    }
    return {finish_in_turn(under_way, free, held, party_limit), true, true};
  }
  for (const auto& share : model.shares) {
    if (&share != &granted && share.claim != 0 && share.held == 0 && share.claim > party_limit) return {false};
  }
  const std::size_t wanted = granted.claim - held_now(granted);
  if (wanted <= free && within_party_limit(held[granted.party], wanted, party_limit)) return {true};
  for (const auto& share : model.shares) {
    if (&share == &granted || (share.claim != 0 && share.held != 0)) {
      under_way.push_back({share.claim - held_now(share), held_now(share), share.party});
    }
  }
  return {finish_in_turn(under_way, free, held, party_limit), true};
}

// Streams of several parties join, claim, take, wait, give back, cancel
// and leave at random, with claims over a party's limit, below what a
// share holds, and ended while bytes are held among them. After every step
// each share that holds bytes (whose takes skip the line of waiters) is
// asked for takes: all those the walk refuses are refused, a take of nothing
// is granted exactly when the walk grants it, and a take made as a step
// goes as the walk says. Every waiter woken is one the walk would let take.
TEST(read_allowance, takes_are_decided_as_the_walk_over_all_shares_decided)
{
  struct setup_t {
    std::size_t limit;
    std::size_t party_limit;
    std::size_t parties;
    std::size_t most_shares;
  };
  const setup_t setups[] = {{100, 100, 1, 10}, {100, 50, 2, 12}, {100, 40, 3, 14},
                            {64, 16, 8, 24},   {1000, 300, 5, 30}, {40, 40, 4, 8}};
  for (const auto& setup : setups) {
    std::size_t walks_granted = 0;
    std::size_t walks_refused = 0;
    std::size_t walks_unclaimed = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE("limit " + std::to_string(setup.limit) + " party limit " + std::to_string(setup.party_limit) +
                   " parties " + std::to_string(setup.parties) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
      };
      read_allowance_t allowance(setup.limit, setup.party_limit);
      streams_model_t model{setup.limit, setup.party_limit, setup.parties, {}};
      std::vector<read_allowance_t::party_t> parties;
      for (std::size_t i = 0; i < setup.parties; ++i) parties.push_back(p(static_cast<std::uint32_t>(i)));
      const auto count = [&](const walk_verdict_t& verdict) {
        if (!verdict.walked) return;
        ++(verdict.granted ? walks_granted : walks_refused);
        if (verdict.unclaimed) ++walks_unclaimed;
      };
      // Asks the allowance, and the walk, whether `share` may take `bytes`.
      const auto ask = [&](streams_model_t::share_t& share, std::size_t bytes) {
        const walk_verdict_t verdict = old_grant(model, share, bytes);
        count(verdict);
        const bool taken = allowance.take(share.position, bytes);
        if (share.held != 0) {
          EXPECT_EQ(taken, verdict.granted) << "a take of " << bytes << " by a share holding " << share.held
                                            << " of " << share.claim;
        } else if (taken) {
          EXPECT_TRUE(verdict.granted) << "a first take of " << bytes << " of " << share.claim;
        }
        return taken;
      };
      const auto any_share = [&](auto&& fits) -> streams_model_t::share_t* {
        std::vector<streams_model_t::share_t*> fitting;
        for (auto& share : model.shares) {
          if (fits(share)) fitting.push_back(&share);
        }
        return fitting.empty() ? nullptr : fitting[pick(0, fitting.size() - 1)];
      };
      const auto idle = [](const streams_model_t::share_t& share) { return !share.waiting; };
      const auto waits = [](const streams_model_t::share_t& share) { return share.waiting; };

      for (int step = 0; step < 3000; ++step) {
        const std::size_t action = pick(0, 11);
        if (action == 0 || model.shares.empty()) {
          if (model.shares.size() < setup.most_shares) {
            const std::size_t party = pick(0, setup.parties - 1);
            model.shares.emplace_back().party = party;
            model.shares.back().position = allowance.join(parties[party]);
          }
        } else if (action <= 2) {
          streams_model_t::share_t* share = any_share(idle);
          if (share == nullptr) continue;
          std::size_t claim = pick(1, setup.party_limit);
          if (share->claim != 0) {
            // A claim changed under way: ended, below what is held, or anew.
            const std::size_t change = pick(0, 3);
            if (change == 0) claim = 0;
            if (change == 1 && share->held > 1) claim = pick(1, share->held - 1);
          } else if (pick(0, 9) == 0) {
            claim = pick(setup.party_limit + 1, setup.party_limit + setup.limit);
          }
          share->claim = claim;
          allowance.claim(share->position, claim);
        } else if (action <= 6) {
          streams_model_t::share_t* share = any_share(idle);
          if (share == nullptr) continue;
          const std::size_t wanted = share->claim > share->held ? share->claim - share->held : 1;
          const std::size_t bytes = pick(0, 7) == 0 ? pick(0, 2 * wanted) : pick(1, wanted);
          if (ask(*share, bytes)) {
            share->held += bytes;
          } else if (bytes != 0 && share->held + bytes <= share->claim && pick(0, 1) == 0) {
            share->waiting = true;
            share->wait_bytes = bytes;
            share->wait = allowance.wait(share->position, bytes, [&model, &count, share] {
              const walk_verdict_t verdict = old_grant(model, *share, share->wait_bytes);
              count(verdict);
              EXPECT_TRUE(verdict.granted) << "woken to take " << share->wait_bytes;
              share->held += share->wait_bytes;
              share->waiting = false;
            });
          }
        } else if (action <= 8) {
          streams_model_t::share_t* share = any_share(idle);
          if (share == nullptr) continue;
          share->held = 0;
          share->claim = 0;
          allowance.give_back(share->position);
        } else if (action == 9) {
          streams_model_t::share_t* share = any_share(waits);
          if (share == nullptr) continue;
          share->waiting = false;
          allowance.cancel(share->wait);
        } else if (action == 10) {
          streams_model_t::share_t* share = any_share([](const streams_model_t::share_t&) { return true; });
          if (share->waiting) {
            share->waiting = false;
            allowance.cancel(share->wait);
          }
          share->held = 0;
          share->claim = 0;
          allowance.leave(share->position);
          model.shares.remove_if([share](const streams_model_t::share_t& other) { return &other == share; });
        }
        // action 11: nothing but the asking below.

        const std::size_t taken = model.taken();
        ASSERT_EQ(allowance.taken(), taken) << "step " << step;
        const std::vector<std::size_t> held = model.held_by_party();
        for (std::size_t party = 0; party < setup.parties; ++party) {
          ASSERT_EQ(allowance.held_by(parties[party]), held[party]) << "step " << step;
        }
        ASSERT_EQ(allowance.waiting(),
                  static_cast<std::size_t>(std::count_if(model.shares.begin(), model.shares.end(), waits)));
        for (auto& share : model.shares) {
          if (share.held == 0) continue;
          const std::size_t wanted = share.claim > share.held ? share.claim - share.held : 0;
          for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, wanted / 2, wanted, wanted + 1,
                                          setup.limit - taken}) {
            // A granted take would change what is held: only the step's own
            // takes may be granted.
            if (bytes == 0 || !old_grant(model, share, bytes).granted) ask(share, bytes);
          }
        }
        // The first step that goes wrong says most.
        ASSERT_FALSE(HasFailure()) << "step " << step;
      }
      // Whatever waits goes; what is held comes back.
      while (!model.shares.empty()) {
        streams_model_t::share_t& share = model.shares.front();
        if (share.waiting) {
          share.waiting = false;
          allowance.cancel(share.wait);
        }
        share.held = 0;
        share.claim = 0;
        allowance.leave(share.position);
        model.shares.pop_front();
      }
      EXPECT_EQ(allowance.taken(), 0u);
      EXPECT_EQ(allowance.claiming_parties(), 0u);
    }
    // The walk itself decided takes both ways, also with bytes held outside
    // a claim: the orders were asked what it answered.
    EXPECT_GT(walks_granted, 0u);
    EXPECT_GT(walks_refused, 0u);
    EXPECT_GT(walks_unclaimed, 0u);
  }
}

}  // namespace
