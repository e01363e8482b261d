// The descriptor limit, read at each decision, and the ceiling that a
// reserve at its top leaves to the others.

#include "io/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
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

TEST(DescriptorLimit, the_soft_limit_is_raised_towards_the_wanted_one_as_far_as_the_hard_one_allows) {
  struct case_t {
    std::uint64_t soft;
    std::uint64_t hard;
    std::uint64_t raised;
  };
  const std::uint64_t unlimited = RLIM_INFINITY;
  const std::vector<case_t> cases = {
      {1024, 524288, wanted_descriptor_limit}, {1024, 4096, 4096},       {1024, 1024, 1024},
      {1024, unlimited, wanted_descriptor_limit}, {100000, 524288, 100000}, {2000, 1000, 2000},
      {wanted_descriptor_limit, unlimited, wanted_descriptor_limit},
  };
  for (const auto& c : cases) EXPECT_EQ(raised_soft_limit(c.soft, c.hard), c.raised) << c.soft << " " << c.hard;
}

TEST(DescriptorLimit, a_low_soft_limit_is_raised_at_once) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024 || saved.rlim_cur < 1024) GTEST_SKIP() << "no room above a soft limit of 1024";
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool raised = raise_descriptor_limit();
  const std::size_t seen = descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(raised);
  EXPECT_EQ(seen, raised_soft_limit(1024, saved.rlim_max));
}

}  // namespace
}  // namespace vx::io
