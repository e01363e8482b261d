// The descriptor limit, read at each decision, and the ceiling that a
// reserve at its top leaves to the others.

#include "io/descriptor_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::io {
namespace {

// The reserve is cut to a quarter of the limit, rounded down, before it is taken off. With a limit
// of 4095 the quarter is 1023, which leaves 3072; with 1024 it is 256, which leaves 768; with 3 it
// is 0, so the limit stays whole. A reserve of 100 under a limit of 1024 is below the quarter and
// is taken in full.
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
  // The test needs a limit clearly above 500, and its last check expects at least 512 once the
  // saved limit is back.
  if (saved.rlim_cur < 512) GTEST_SKIP() << "soft limit already low";
  rlimit lowered = saved;
  lowered.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t seen = descriptor_limit();
  // Put back before the value is judged, because the limit holds for the whole process and would
  // reach the tests that run later.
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
  // The result is the wanted limit capped by the hard one, but never below the present soft limit:
  // 100000 stays although it is above the wanted limit, and 2000 stays even with a hard limit of
  // 1000.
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
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again, and `saved` could not be restored.
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::string warning = raise_descriptor_limit();
  const std::size_t seen = descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Up to 65536, or to the hard limit where that is lower.
  if (saved.rlim_max >= 65536) {
    EXPECT_EQ(seen, 65536u);
    EXPECT_EQ(warning, "");
  } else {
    EXPECT_EQ(seen, saved.rlim_max);
    // Only the start of the warning is compared here; the full text is checked by the tests below.
    EXPECT_EQ(warning.rfind("Descriptor limit stays at " + std::to_string(saved.rlim_max) + " (hard limit ", 0), 0u)
        << warning;
  }
}

TEST(DescriptorLimit, a_limit_below_the_wanted_one_is_said_with_both_limits) {
  struct case_t {
    std::uint64_t soft;
    std::uint64_t hard;
    std::string warning;
  };
  const std::string why = " wanted; the shares of descriptors that peers' links and files get are fractions of it";
  const std::uint64_t unlimited = RLIM_INFINITY;
  // The warning depends on the soft limit alone, with the hard one only quoted: 65535 is one short
  // and warns, 65536 gives an empty string. An infinite hard limit is written as a word, not as
  // its number.
  const std::vector<case_t> cases = {
      {1024, 1024, "Descriptor limit stays at 1024 (hard limit 1024), below the 65536" + why},
      {4096, 4096, "Descriptor limit stays at 4096 (hard limit 4096), below the 65536" + why},
      {65535, 65535, "Descriptor limit stays at 65535 (hard limit 65535), below the 65536" + why},
      // A raise the system refused.
      {1024, unlimited, "Descriptor limit stays at 1024 (hard limit unlimited), below the 65536" + why},
      {65536, 65536, ""},
      {100000, 524288, ""},
      {unlimited, unlimited, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(low_descriptor_limit_warning(c.soft, c.hard), c.warning) << c.soft << " " << c.hard;
}

// A hard limit as low as the soft one is said at start, the raise itself
// succeeding in nothing. In a child, which keeps the lowered hard limit.
TEST(DescriptorLimit, a_hard_limit_that_keeps_the_soft_one_low_is_said) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a soft limit of at least 1024 the hard one is no lower either, so the child can set both
  // to 1024 without privileges.
  if (saved.rlim_cur < 1024) GTEST_SKIP() << "soft limit already below 1024";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const rlimit low{1024, 1024};
    // _exit ends the child without running the exit handlers it inherited from the test program.
    // Status 1 tells the parent that the limit could not be set or the warning not written whole.
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(1);
    const std::string warning = raise_descriptor_limit();
    const bool written = ::write(pipe_fds[1], warning.data(), warning.size()) == static_cast<ssize_t>(warning.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string warning;
  char buffer[512];
  // Reads until end of file, which comes only when no write end is open any more; that is why the
  // parent closed its own copy first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) warning.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(warning, "Descriptor limit stays at 1024 (hard limit 1024), below the 65536 wanted; the shares of "
                     "descriptors that peers' links and files get are fractions of it");
}

}  // namespace
}  // namespace vx::io
