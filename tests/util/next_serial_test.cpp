/*
 * Checks that next_serial advances the caller's last serial, passes over keys found in the map and
 * wraps at 32 bits.
 */
#include "util/next_serial.hpp"

#include <cstdint>
#include <map>

#include <gtest/gtest.h>

namespace {

using vx::util::next_serial;

TEST(NextSerial, CountsFromOne)
{
  std::map<std::uint32_t, int> in_use;
  std::uint32_t last = 0;
  EXPECT_EQ(next_serial(last, in_use), 1u);
  EXPECT_EQ(next_serial(last, in_use), 2u);
  EXPECT_EQ(last, 2u);
}

TEST(NextSerial, WrapsToZeroAndSkipsSerialsStillInUse)
{
  // From 0xFFFFFFFD the next serial is free. The second call passes 0xFFFFFFFF, 0 and 1 to reach
  // 2, the third passes 3 to reach 4.
  std::map<std::uint32_t, int> in_use = {{0xFFFFFFFFu, 0}, {0, 0}, {1, 0}, {3, 0}};
  std::uint32_t last = 0xFFFFFFFDu;
  EXPECT_EQ(next_serial(last, in_use), 0xFFFFFFFEu);
  EXPECT_EQ(next_serial(last, in_use), 2u);
  EXPECT_EQ(next_serial(last, in_use), 4u);

  std::map<std::uint32_t, int> none;
  last = 0xFFFFFFFFu;
  EXPECT_EQ(next_serial(last, none), 0u);
}

}  // namespace
