#include "io/local_client_pool.hpp"

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "io/local_client_share.hpp"
#include "share/rule.hpp"

namespace {

using vx::io::local_client_pool_t;
using vx::share::holdings_t;
using vx::share::party_t;
using slot_verdict_t = vx::share::verdict_t;

party_t uid_party(std::uint32_t uid) { return party_t::uid(uid); }

// The verdict of a pool of `places` for what it holds.
slot_verdict_t verdict_of(std::size_t places, const holdings_t& held) {
  return vx::share::rule_t(vx::io::local_client_share(places)).check(held);
}

std::size_t even_share(std::size_t places, std::size_t other_uids) {
  return vx::share::rule_t(vx::io::local_client_share(places)).even_share(other_uids);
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
  for (int i = 0; i < 6; ++i) positions.push_back(pool.add(uid_party(100), *member++));
  for (int i = 0; i < 2; ++i) positions.push_back(pool.add(uid_party(200), *member++));
  EXPECT_EQ(pool.count(), 8u);
  EXPECT_EQ(pool.held_by(uid_party(100)), 6u);
  EXPECT_EQ(pool.held_by(uid_party(300)), 0u);

  const holdings_t held = pool.holdings(uid_party(300));
  EXPECT_EQ(held.party, 0u);
  EXPECT_EQ(held.node, 8u);
  EXPECT_EQ(held.most_of_another, 6u);
  EXPECT_EQ(held.other_parties, 2u);
  // Seen by the uid holding most, the most of another is the other's.
  EXPECT_EQ(pool.holdings(uid_party(100)).most_of_another, 2u);
  // One of uid 100 leaving elsewhere is left out.
  const holdings_t less = pool.holdings(uid_party(300), uid_party(100));
  EXPECT_EQ(less.node, 7u);
  EXPECT_EQ(less.most_of_another, 5u);

  // The newest of uid 100 is busy: the one before it gives way.
  auto newest = std::next(members.begin(), 5);
  newest->busy = true;
  EXPECT_EQ(pool.newest_idle_of_most(uid_party(300), 2), &*std::prev(newest));
  EXPECT_EQ(pool.newest_idle_of_most(uid_party(300), 2, &*std::prev(newest)), &*std::prev(newest, 2));
  // None of uid 100 idle: the next uid past the share gives way, none at it.
  for (auto m = members.begin(); m != std::next(members.begin(), 6); ++m) m->busy = true;
  EXPECT_EQ(pool.newest_idle_of_most(uid_party(300), 1), &*std::prev(members.end()));
  EXPECT_EQ(pool.newest_idle_of_most(uid_party(300), 2), nullptr);
  // A uid never gives way to itself.
  for (auto& m : members) m.busy = false;
  EXPECT_EQ(pool.newest_idle_of_most(uid_party(100), 0), &*std::prev(members.end()));

  for (const auto& position : positions) pool.remove(position);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.holdings(uid_party(100)).other_parties, 0u);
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
    std::map<std::uint32_t, std::size_t> held;
    std::optional<std::uint32_t> gone;
    std::uint32_t gives_way;
  };
  // Uids are added in the order of their numbers.
  const case_t cases[] = {
      {"none gone: of two holding most, the first to hold it", 4, {{50, 1}, {100, 2}, {200, 2}}, std::nullopt, 100},
      {"the one gone at the share without it: the other", 4, {{50, 1}, {100, 2}, {200, 2}}, 200, 100},
      {"the one gone past the share without it: itself", 5, {{50, 1}, {100, 2}, {200, 3}}, 200, 200},
  };
  const party_t newcomer = uid_party(300);
  for (const auto& c : cases) {
    local_client_pool_t pool([&] { return c.places; });
    std::list<idle_flag_member_t> members;
    std::map<const local_client_pool_t::member_t*, std::uint32_t> uid_of;
    std::vector<local_client_pool_t::position_t> positions;
    const local_client_pool_t::member_t* spared = nullptr;
    for (const auto& [uid, count] : c.held) {
      for (std::size_t i = 0; i < count; ++i) {
        auto& member = members.emplace_back();
        positions.push_back(pool.add(uid_party(uid), member));
        uid_of[&member] = uid;
        if (c.gone == uid) spared = &member;
      }
    }
    std::optional<party_t> gone;
    if (c.gone) gone = uid_party(*c.gone);
    const holdings_t held = pool.holdings(newcomer, gone);
    ASSERT_EQ(verdict_of(c.places, held), slot_verdict_t::take_place) << c.name;
    const auto* taker = pool.newest_idle_of_most(newcomer, even_share(c.places, held.other_parties), spared, gone);
    ASSERT_NE(taker, nullptr) << c.name;
    EXPECT_EQ(uid_of.at(taker), c.gives_way) << c.name;
    for (const auto& position : positions) pool.remove(position);
  }
}

// One uid whose connections are all busy (a message or a request under
// way: none gives way) takes every place it may, and as many again as its
// connections end; other uids still each find places, without displacing
// any, until the reserve holds their guaranteed parts.
TEST(local_client_pool, one_uids_busy_connections_leave_the_reserve_to_other_uids) {
  const party_t flooder = uid_party(100);
  for (const std::size_t places : {std::size_t{256}, std::size_t{128}, std::size_t{768}}) {
    local_client_pool_t pool([=] { return places; });
    std::list<idle_flag_member_t> members;
    std::vector<local_client_pool_t::position_t> flooding;
    // Asks for a place for `uid`, as a socket does; true when one is taken.
    const auto ask = [&](const party_t& uid) {
      const auto verdict = verdict_of(pool.places(), pool.holdings(uid));
      if (verdict != slot_verdict_t::admit) {
        // None of the flooder's is idle: none gives way.
        EXPECT_TRUE(verdict != slot_verdict_t::take_place ||
                    pool.newest_idle_of_most(uid, even_share(places, pool.holdings(uid).other_parties)) == nullptr);
        return false;
      }
      auto& member = members.emplace_back();
      member.busy = true;
      const auto position = pool.add(uid, member);
      if (uid == flooder) flooding.push_back(position);
      return true;
    };
    for (std::size_t i = 0; i < places; ++i) ask(flooder);
    const std::size_t reserve = vx::io::local_client_reserve(places);
    EXPECT_EQ(pool.held_by(flooder), places - reserve) << places;
    // A connection of the flooder's that ends frees a place it takes back,
    // and no more.
    pool.remove(flooding.back());
    flooding.pop_back();
    EXPECT_TRUE(ask(flooder)) << places;
    EXPECT_FALSE(ask(flooder)) << places;
    // Root, and other uids after it, each take their guaranteed parts.
    const std::size_t others = reserve / vx::io::local_client_guaranteed;
    for (std::uint32_t uid = 0; uid < others; ++uid) {
      for (std::size_t i = 0; i < vx::io::local_client_guaranteed; ++i) {
        EXPECT_TRUE(ask(uid_party(uid))) << places << ", uid " << uid << ", connection " << i;
      }
      EXPECT_EQ(pool.held_by(flooder), places - reserve) << places;
    }
    EXPECT_EQ(pool.count(), places) << places;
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
      const party_t uid = uid_party(static_cast<std::uint32_t>(random() % uids));
      const holdings_t holdings = pool.holdings(uid);
      const slot_verdict_t verdict = verdict_of(places, holdings);
      if (verdict == slot_verdict_t::node_full || verdict == slot_verdict_t::over_share) continue;
      if (verdict == slot_verdict_t::take_place) {
        auto* taker = pool.newest_idle_of_most(uid, even_share(places, holdings.other_parties));
        ASSERT_NE(taker, nullptr);
        pool.remove(held.at(taker));
        held.erase(taker);
        if (ask >= 2000) ++displaced_late;
      }
      auto& member = members.emplace_back();
      held.emplace(&member, pool.add(uid, member));
    }
    EXPECT_EQ(displaced_late, 0u) << "round " << round;
    // Each uid holds its fair share, or its guaranteed part while no other
    // uid holds past the share, the reserve being all that is left.
    const std::size_t share = places / uids;
    for (std::uint32_t number = 0; number < uids; ++number) {
      const party_t uid = uid_party(number);
      const std::size_t most_of_another = pool.holdings(uid).most_of_another;
      EXPECT_TRUE(pool.held_by(uid) >= share ||
                  (pool.held_by(uid) >= vx::io::local_client_guaranteed && most_of_another <= share))
          << "round " << round << ", uid " << number << " holds " << pool.held_by(uid);
    }
    EXPECT_GE(pool.count(), places - vx::io::local_client_reserve(places)) << "round " << round;
    for (const auto& [member, position] : held) pool.remove(position);
    held.clear();
    members.clear();
  }
}

}  // namespace
