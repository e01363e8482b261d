#include "dns/message_id.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

// Ids of a good random source: 4096 draws of 16 bits repeat few values; a
// counter or a constant would show at once.
TEST(MessageId, ids_look_random) {
  std::set<std::uint16_t> seen;
  std::uint16_t previous = zt::dns::next_message_id();
  int steps_of_one = 0;
  for (int i = 0; i < 4096; ++i) {
    const std::uint16_t id = zt::dns::next_message_id();
    seen.insert(id);
    if (static_cast<std::uint16_t>(id - previous) == 1) ++steps_of_one;
    previous = id;
  }
  EXPECT_GT(seen.size(), 3800u);
  EXPECT_LT(steps_of_one, 10);
}

}  // namespace
