/*
 * Checks the mapping between category numbers 1 to 17 and the bits of a mask, where number n
 * stands at 1 << (n - 1). Single values go through category_bit and category_number, whole lists
 * through categories_to_mask and mask_to_categories. What has no counterpart is dropped without an
 * error, so a round trip gives the known numbers, ascending and once each.
 */
#include "vx/channel/url/categories.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "url_category.pb.h"
#include "url_channel.pb.h"

namespace {

using namespace vx::channel::url;
using numbers_t = google::protobuf::RepeatedField<int>;

numbers_t numbers(std::initializer_list<int> list)
{
  numbers_t result;
  for (int n : list) result.Add(n);
  return result;
}

std::vector<int> as_vector(const numbers_t& field) { return std::vector<int>(field.begin(), field.end()); }

TEST(Categories, BitsMatchTheChannelsFlags)
{
  struct case_t {
    zt::UrlCategory number;
    Category bit;
  };
  const case_t table[] = {
      {zt::UC_INFECTION_SOURCE, INFECTION_SOURCE},
      {zt::UC_NOT_RECOMMENDED, NOT_RECOMMENDED},
      {zt::UC_ADULT_CONTENT, ADULT_CONTENT},
      {zt::UC_VIOLENCE, VIOLENCE},
      {zt::UC_WEAPONS, WEAPONS},
      {zt::UC_GAMBLING, GAMBLING},
      {zt::UC_DRUGS, DRUGS},
      {zt::UC_OBSCENE_LANGUAGE, OBSCENE_LANGUAGE},
      {zt::UC_CHATS, CHATS},
      {zt::UC_TERRORISM, TERRORISM},
      {zt::UC_FREE_EMAIL, FREE_EMAIL},
      {zt::UC_SOCIAL_NETWORKS, SOCIAL_NETWORKS},
      {zt::UC_OWNERS_NOTICE, OWNERS_NOTICE},
      {zt::UC_ONLINE_GAMES, ONLINE_GAMES},
      {zt::UC_ANONYMIZERS, ANONYMIZERS},
      {zt::UC_CRYPTOCURRENCY_MINING_POOLS, CRYPTOCURRENCY_MINING_POOLS},
      {zt::UC_JOBS, JOBS},
  };
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.number);
    EXPECT_EQ(category_bit(entry.number), static_cast<std::uint32_t>(entry.bit));
    EXPECT_EQ(category_number(entry.bit), entry.number);
  }
}

TEST(Categories, NumbersWithoutABit)
{
  // Besides the neighbours of the valid range, these are numbers for which a bare shift by n - 1
  // would go wrong: 33 would shift by 32 and -31 by -32, and a processor that uses only the low
  // five bits of the count would give bit 1 for both.
  for (int number : {0, 18, 19, 20, -1, -31, 32, 33, 1000})
    EXPECT_EQ(category_bit(number), 0u) << number;
  EXPECT_EQ(category_bit(zt::UC_BLACK_LIST), 0u);
}

TEST(Categories, ValuesThatAreNoneOfTheBits)
{
  // In turn: no bit, two bits at once (1 + 2), the first bit past number 17 (1 << 17), the top
  // bit, and all bits.
  for (std::uint32_t value : {0u, 3u, 131072u, 0x80000000u, 0xFFFFFFFFu})
    EXPECT_EQ(category_number(value), 0) << value;
}

TEST(Categories, NumbersToMask)
{
  // 13 gives 4096 and 1 gives 1; the second 13 sets the same bit again and is not added, and 20
  // gives nothing.
  EXPECT_EQ(categories_to_mask(numbers({13, 1, 13, 20})), 4097u);
  EXPECT_EQ(categories_to_mask(numbers({})), 0u);
  EXPECT_EQ(categories_to_mask(numbers({0, 18, -5, 20})), 0u);
  EXPECT_EQ(categories_to_mask(numbers({17})), 65536u);
}

TEST(Categories, MaskToNumbers)
{
  EXPECT_EQ(as_vector(mask_to_categories(0)), std::vector<int>{});
  std::vector<int> all;
  for (int n = 1; n <= 17; ++n) all.push_back(n);
  // All 32 bits are set, yet only the lowest 17 yield numbers.
  EXPECT_EQ(as_vector(mask_to_categories(0xFFFFFFFFu)), all);
  EXPECT_EQ(as_vector(mask_to_categories(131072)), std::vector<int>{});
  EXPECT_EQ(as_vector(mask_to_categories(4097)), (std::vector<int>{1, 13}));
}

TEST(Categories, RoundTripGivesSortedDistinctNumbers)
{
  struct case_t {
    std::initializer_list<int> input;
    std::vector<int> output;
  };
  // In the first row 20, 0, 18, 19 and -1 fall out and the repeated 3 and 17 merge; a mask keeps
  // no input order, so 1, 3, 17 come back ascending.
  const case_t cases[] = {
      {{17, 3, 3, 20, 1, 0, 18, 19, -1, 17}, {1, 3, 17}},
      {{20}, {}},
      {{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 17},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(as_vector(mask_to_categories(categories_to_mask(numbers(c.input)))), c.output);
}

}  // namespace
