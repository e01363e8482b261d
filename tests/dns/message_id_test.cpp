#include "dns/message_id.hpp"

#include <set>

#include <gtest/gtest.h>

#include "dns/message_ids.hpp"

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

// The seam tests use to make ids repeat, and the random source after it.
TEST(MessageId, a_source_set_for_tests_gives_the_ids_until_it_goes) {
  {
    std::uint16_t next = 7;
    zt::dns::test::message_ids_t ids([&next] { return next++; });
    EXPECT_EQ(zt::dns::next_message_id(), 7);
    EXPECT_EQ(zt::dns::next_message_id(), 8);
  }
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(zt::dns::next_message_id());
  EXPECT_GT(seen.size(), 32u);
}

}  // namespace
