#include "vx/link/peer_descriptors.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

namespace vx::link {
namespace {

TEST(peer_descriptors, holds_count_for_their_source_until_they_go) {
  peer_descriptors_t descriptors;
  auto a1 = descriptors.take("10.0.0.1");
  auto a2 = descriptors.take("10.0.0.1");
  {
    auto b = descriptors.take("10.0.0.2");
    EXPECT_EQ(descriptors.all(), 3u);
    EXPECT_EQ(descriptors.sources(), 2u);
    EXPECT_EQ(descriptors.most_other("10.0.0.2"), std::make_pair(std::string("10.0.0.1"), std::size_t{2}));
    EXPECT_EQ(descriptors.most_other("10.0.0.1"), std::make_pair(std::string("10.0.0.2"), std::size_t{1}));
    const source_holdings_t held = descriptors.holdings("10.0.0.9");
    EXPECT_EQ(held.of_source, 0u);
    EXPECT_EQ(held.all, 3u);
    EXPECT_EQ(held.most_of_another, 2u);
    EXPECT_EQ(held.other_sources, 2u);
    EXPECT_EQ(descriptors.holdings("10.0.0.1").other_sources, 1u);
  }
  EXPECT_EQ(descriptors.sources(), 1u);
  // Moved, a hold counts once; released, it counts no more.
  peer_descriptors_t::hold_t moved = std::move(a1);
  EXPECT_FALSE(a1.held());
  EXPECT_EQ(descriptors.of_source("10.0.0.1"), 2u);
  moved.release();
  moved.release();
  EXPECT_EQ(descriptors.of_source("10.0.0.1"), 1u);
  a2 = descriptors.take("10.0.0.3");
  EXPECT_EQ(descriptors.of_source("10.0.0.1"), 0u);
  EXPECT_EQ(descriptors.all(), 1u);
}

// The source that holds most follows the holds as they come and go, as a
// walk over every source finds it.
TEST(peer_descriptors, the_source_holding_most_follows_takes_and_releases) {
  peer_descriptors_t descriptors;
  std::map<std::string, std::vector<peer_descriptors_t::hold_t>> holds;
  std::minstd_rand random(7);
  for (int step = 0; step < 2000; ++step) {
    const std::string source = "10.0.0." + std::to_string(random() % 12);
    auto& of_source = holds[source];
    if (random() % 3 != 0 || of_source.empty())
      of_source.push_back(descriptors.take(source));
    else
      of_source.pop_back();
    const std::string except = "10.0.0." + std::to_string(random() % 12);
    std::size_t most = 0;
    for (const auto& [other, held] : holds)
      if (other != except) most = std::max(most, held.size());
    const auto [found, count] = descriptors.most_other(except);
    ASSERT_EQ(count, most) << step;
    if (most > 0) {
      ASSERT_NE(found, except);
      ASSERT_EQ(holds[found].size(), most) << step;
    }
  }
}

TEST(peer_descriptors, a_hold_may_outlive_the_count) {
  auto descriptors = std::make_unique<peer_descriptors_t>();
  auto hold = descriptors->take("10.0.0.1");
  descriptors.reset();
  EXPECT_TRUE(hold.held());
  hold.release();
  EXPECT_FALSE(hold.held());
}

}  // namespace
}  // namespace vx::link
