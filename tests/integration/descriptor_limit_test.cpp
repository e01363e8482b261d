// The real daemon started under a hard descriptor limit as low as the common
// soft one: it cannot take the limit it wants and says so once at start,
// with both limits, and serves on.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"

namespace vx::test {
namespace {

TEST(descriptor_limit, a_hard_limit_that_keeps_the_descriptor_limit_low_is_said_once_at_start)
{
  temp_dir_t launcher_dir;
  const std::string launcher = low_limit_launcher(launcher_dir, 1024);
  if (launcher.empty()) GTEST_SKIP() << "no prlimit";

  stand_in_run_t run(base_config, {}, launcher);
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();
  const std::string said = "Warning: Descriptor limit stays at 1024 (hard limit 1024), below the 65536 wanted; the "
                           "shares of descriptors that peers' links and files get are fractions of it";
  EXPECT_EQ(process_t::count(run.err(), said), 1u) << run.err();

  ::kill(daemon, SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.err();
}

}  // namespace
}  // namespace vx::test
