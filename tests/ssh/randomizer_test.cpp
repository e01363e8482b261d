/*
 * Checks that the random source returns the requested size, including zero, and varied bytes.
 */
#include "ssh/randomizer.hpp"

#include <set>

#include <gtest/gtest.h>

namespace zt::ssh::util {
namespace {

TEST(randomizer, returns_exactly_n_bytes) {
  randomizer_t random = make_randomizer();
  for (unsigned n : {0u, 1u, 4u, 16u, 255u, 65536u}) EXPECT_EQ(random(n).size(), n);
  EXPECT_EQ(random(0), "");
}

TEST(randomizer, two_sources_give_different_bytes) {
  randomizer_t a = make_randomizer();
  randomizer_t b = make_randomizer();
  EXPECT_NE(a(16), b(16));
  EXPECT_NE(a(16), a(16));
}

// Each value is expected about 256 times in 65536 bytes, so a missing one points to a biased
// source, not bad luck.
TEST(randomizer, covers_every_byte_value) {
  randomizer_t random = make_randomizer();
  const std::string bytes = random(1 << 16);
  std::set<unsigned char> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen.size(), 256u);
}

}  // namespace
}  // namespace zt::ssh::util
