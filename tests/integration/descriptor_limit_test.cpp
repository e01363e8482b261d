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
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  // The stand-in OrsaD starts this in place of the daemon, which it becomes
  // with both limits at 1024.
  temp_dir_t launcher_dir;
  const std::string launcher = launcher_dir.write(
      "low-limit-vexad", "#!/bin/sh\nexec " + prlimit + " --nofile=1024:1024 " + daemon_file() + " \"$@\"\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);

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
