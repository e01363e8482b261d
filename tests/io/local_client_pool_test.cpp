#include "io/local_client_pool.hpp"

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "io/local_client_share.hpp"

namespace {

using vx::io::local_client_pool_t;
using vx::io::local_client_verdict;
using vx::io::uid_fair_share;
using vx::io::uid_holdings_t;
using slot_verdict_t = vx::io::local_client_verdict_t;

TEST(local_client_share, verdicts_for_what_the_uid_and_the_pool_hold) {
  struct case_t {
    const char* name;
    std::size_t places;
    uid_holdings_t held;  // of the uid, in all, most of another, other uids
    slot_verdict_t expected;
  };
  const case_t cases[] = {
      {"empty", 256, {0, 0, 0, 0}, slot_verdict_t::admit},
      {"room left, a uid past any share", 256, {255, 255, 0, 0}, slot_verdict_t::admit},
      {"room left, many uids", 256, {3, 200, 100, 9}, slot_verdict_t::admit},
      {"full, one uid alone", 256, {256, 256, 0, 0}, slot_verdict_t::full},
      {"full, a new uid, another holds all", 256, {0, 256, 256, 1}, slot_verdict_t::displace_most},
      {"full, a uid one below half, another one past", 256, {127, 256, 129, 1}, slot_verdict_t::displace_most},
      {"full, two uids at half", 256, {128, 256, 128, 1}, slot_verdict_t::full},
      {"full, the uid that gave way, at its share", 256, {128, 256, 128, 1}, slot_verdict_t::full},
      {"full, a third uid, one far past", 256, {0, 256, 200, 2}, slot_verdict_t::displace_most},
      {"full, a third uid, the most at the share", 256, {0, 256, 85, 2}, slot_verdict_t::full},
      {"full, more uids than places", 4, {0, 4, 1, 4}, slot_verdict_t::full},
      {"no places at all", 0, {0, 0, 0, 0}, slot_verdict_t::full},
      {"descriptors part of 128, root against one uid", 128, {0, 128, 128, 1}, slot_verdict_t::displace_most},
      {"over a lowered limit, a uid below its share", 128, {0, 300, 300, 1}, slot_verdict_t::displace_most},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_client_verdict(c.places, c.held), c.expected) << c.name;
  }
}

// A connection that tells whether it is idle.
struct idle_flag_member_t final : local_client_pool_t::member_t {
  bool busy = false;
  bool idle() const override { return !busy; }
};

TEST(local_client_pool, counts_by_uid_and_finds_the_newest_idle_connection_of_the_uid_holding_most) {
  std::size_t places = 8;
  local_client_pool_t pool([&] { return places; });
  std::list<idle_flag_member_t> members(8);
  std::vector<local_client_pool_t::position_t> positions;
  auto member = members.begin();
  for (int i = 0; i < 6; ++i) positions.push_back(pool.add(100, *member++));
  for (int i = 0; i < 2; ++i) positions.push_back(pool.add(200, *member++));
  EXPECT_EQ(pool.count(), 8u);
  EXPECT_EQ(pool.held_by(100), 6u);
  EXPECT_EQ(pool.held_by(300), 0u);

  const uid_holdings_t held = pool.holdings(300);
  EXPECT_EQ(held.of_uid, 0u);
  EXPECT_EQ(held.all, 8u);
  EXPECT_EQ(held.most_of_another, 6u);
  EXPECT_EQ(held.other_uids, 2u);
  // Seen by the uid holding most, the most of another is the other's.
  EXPECT_EQ(pool.holdings(100).most_of_another, 2u);
  // One of uid 100 leaving elsewhere is left out.
  const uid_holdings_t less = pool.holdings(300, 100);
  EXPECT_EQ(less.all, 7u);
  EXPECT_EQ(less.most_of_another, 5u);

  // The newest of uid 100 is busy: the one before it gives way.
  auto newest = std::next(members.begin(), 5);
  newest->busy = true;
  EXPECT_EQ(pool.newest_idle_of_most(300, 2), &*std::prev(newest));
  EXPECT_EQ(pool.newest_idle_of_most(300, 2, &*std::prev(newest)), &*std::prev(newest, 2));
  // None of uid 100 idle: the next uid past the share gives way, none at it.
  for (auto m = members.begin(); m != std::next(members.begin(), 6); ++m) m->busy = true;
  EXPECT_EQ(pool.newest_idle_of_most(300, 1), &*std::prev(members.end()));
  EXPECT_EQ(pool.newest_idle_of_most(300, 2), nullptr);
  // A uid never gives way to itself.
  for (auto& m : members) m.busy = false;
  EXPECT_EQ(pool.newest_idle_of_most(100, 0), &*std::prev(members.end()));

  for (const auto& position : positions) pool.remove(position);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.holdings(100).other_uids, 0u);
  places = 0;
  EXPECT_EQ(pool.places(), 0u);
}

// A connection that leaves this pool because it gave way in another one
// (`gone`, spared here) is left out when the uid to give way is chosen: the
// uid that gave way is never taken below its share.
TEST(local_client_pool, the_uid_that_gave_way_elsewhere_is_weighed_without_that_connection) {
  struct case_t {
    const char* name;
    std::size_t places;
    std::map<local_client_pool_t::uid_t, std::size_t> held;
    std::optional<local_client_pool_t::uid_t> gone;
    local_client_pool_t::uid_t gives_way;
  };
  const case_t cases[] = {
      {"none gone: of two holding most, the last", 4, {{50, 1}, {100, 2}, {200, 2}}, std::nullopt, 200},
      {"the one gone at the share without it: the other", 4, {{50, 1}, {100, 2}, {200, 2}}, 200, 100},
      {"the one gone past the share without it: itself", 5, {{50, 1}, {100, 2}, {200, 3}}, 200, 200},
  };
  constexpr local_client_pool_t::uid_t newcomer = 300;
  for (const auto& c : cases) {
    local_client_pool_t pool([&] { return c.places; });
    std::list<idle_flag_member_t> members;
    std::map<const local_client_pool_t::member_t*, local_client_pool_t::uid_t> uid_of;
    std::vector<local_client_pool_t::position_t> positions;
    const local_client_pool_t::member_t* spared = nullptr;
    for (const auto& [uid, count] : c.held) {
      for (std::size_t i = 0; i < count; ++i) {
        auto& member = members.emplace_back();
        positions.push_back(pool.add(uid, member));
        uid_of[&member] = uid;
        if (c.gone == uid) spared = &member;
      }
    }
    const uid_holdings_t held = pool.holdings(newcomer, c.gone);
    ASSERT_EQ(local_client_verdict(c.places, held), slot_verdict_t::displace_most) << c.name;
    const auto* taker =
        pool.newest_idle_of_most(newcomer, uid_fair_share(c.places, held.other_uids), spared, c.gone);
    ASSERT_NE(taker, nullptr) << c.name;
    EXPECT_EQ(uid_of.at(taker), c.gives_way) << c.name;
    for (const auto& position : positions) pool.remove(position);
  }
}

// Uids arriving in random order at a full pool, each displacing as the
// verdict says, settle: every uid ends at least at its fair share or holds
// all it asked for, and no connection is closed once each uid holds what
// the settled shares give it, however long they go on asking.
TEST(local_client_pool, uids_asking_for_places_in_random_order_settle_without_flapping) {
  constexpr std::size_t places = 64;
  local_client_pool_t pool([] { return places; });
  std::list<idle_flag_member_t> members;
  std::map<const local_client_pool_t::member_t*, local_client_pool_t::position_t> held;
  std::mt19937 random(63);
  for (int round = 0; round < 20; ++round) {
    const std::size_t uids = 2 + random() % 7;
    std::size_t displaced_late = 0;
    for (int ask = 0; ask < 4000; ++ask) {
      const local_client_pool_t::uid_t uid = random() % uids;
      const uid_holdings_t holdings = pool.holdings(uid);
      const slot_verdict_t verdict = local_client_verdict(places, holdings);
      if (verdict == slot_verdict_t::full) continue;
      if (verdict == slot_verdict_t::displace_most) {
        auto* taker = pool.newest_idle_of_most(uid, uid_fair_share(places, holdings.other_uids));
        ASSERT_NE(taker, nullptr);
        pool.remove(held.at(taker));
        held.erase(taker);
        if (ask >= 2000) ++displaced_late;
      }
      auto& member = members.emplace_back();
      held.emplace(&member, pool.add(uid, member));
    }
    EXPECT_EQ(displaced_late, 0u) << "round " << round;
    for (local_client_pool_t::uid_t uid = 0; uid < uids; ++uid) {
      EXPECT_GE(pool.held_by(uid), places / uids) << "round " << round << ", uid " << uid;
    }
    for (const auto& [member, position] : held) pool.remove(position);
    held.clear();
    members.clear();
  }
}

}  // namespace
