/*
 * Checks the ordered name-to-value table: lookup by exact name, null for a missing one, and a
 * re-added name moving to the end with its new value.
 */
#include "ssh/algo_table.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport {
namespace {

TEST(algo_table, order_lookup_and_re_adding) {
  algo_table_t<int> table;
  EXPECT_TRUE(table.names().empty());
  EXPECT_EQ(table.find("a"), nullptr);
  table.add("a", 1);
  table.add("b", 2);
  table.add("c", 3);
  table.add("a", 4);
  EXPECT_EQ(table.names(), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_NE(table.find("a"), nullptr);
  EXPECT_EQ(*table.find("a"), 4);
  EXPECT_EQ(*table.find("b"), 2);
  // Names compare byte for byte.
  EXPECT_FALSE(table.contains("A"));
  EXPECT_FALSE(table.contains("a "));
  table.add("c", 5);
  // Here c is already last, so only its value changes.
  table.add("c", 6);
  EXPECT_EQ(table.names(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*table.find("c"), 6);
}

}  // namespace
}  // namespace zt::ssh::transport
