#include "io/read_allowance.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::io::read_allowance_t;

// A new share whose message may hold `claim` bytes.
read_allowance_t::share_position_t join_claiming(read_allowance_t& allowance, std::size_t claim)
{
  auto share = allowance.join();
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

  auto medium = allowance.join();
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

}  // namespace
