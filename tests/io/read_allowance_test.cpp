#include "io/read_allowance.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vx::io::read_allowance_t;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_allowance_t allowance(100);
    auto holder = allowance.join();
    allowance.claim(holder, 100);
    ASSERT_TRUE(allowance.take(holder, 100));
    std::vector<read_allowance_t::share_position_t> shares;
    std::vector<std::size_t> woken;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      shares.push_back(allowance.join());
      allowance.claim(shares.back(), c.waiting[i]);
      EXPECT_FALSE(allowance.take(shares.back(), c.waiting[i]));
      allowance.wait(shares.back(), c.waiting[i], [&woken, i] { woken.push_back(i); });
    }
    allowance.give_back(holder);
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(allowance.waiting(), c.waiting.size() - c.woken.size());
    EXPECT_EQ(allowance.taken(), c.taken);
  }
}

}  // namespace
