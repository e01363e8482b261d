// The descriptor limit, read at each decision, and the ceiling that a
// reserve at its top leaves to the others.

#include "io/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace vx::io {
namespace {

TEST(DescriptorLimit, the_reserve_takes_at_most_a_quarter_of_the_limit) {
  struct case_t {
    std::size_t limit;
    std::size_t reserve;
    std::size_t ceiling;
  };
  const std::vector<case_t> cases = {
      {20000, 1024, 18976}, {4096, 1024, 3072}, {4095, 1024, 3072}, {1024, 1024, 768}, {1024, 100, 924},
      {1024, 0, 1024},      {3, 1024, 3},       {0, 1024, 0},       {65536, 1024, 64512},
  };
  for (const auto& c : cases)
    EXPECT_EQ(descriptor_ceiling(c.limit, c.reserve), c.ceiling) << c.limit << " " << c.reserve;
}

// Read at the time, not once: the limit may be changed from outside while
// the daemon runs.
TEST(DescriptorLimit, a_changed_limit_is_seen_at_once) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 512) GTEST_SKIP() << "soft limit already low";
  rlimit lowered = saved;
  lowered.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t seen = descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(seen, 500u);
  EXPECT_GE(descriptor_limit(), 512u);
}

}  // namespace
}  // namespace vx::io
