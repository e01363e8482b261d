// make demo's script: the daemon becomes ready under the stand-in, reports
// statistics and stops cleanly on Ctrl-C.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "integration/stand_in_run.hpp"

namespace vx::test {
namespace {

// The text between `prefix` and the next `end` in `text`.
std::string between(const std::string& text, const std::string& prefix, const std::string& end)
{
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find(end, start) - start);
}

TEST(demo, shows_ready_and_statistics_and_stops_on_ctrl_c)
{
  process_t demo({source_dir() + "/testbed/demo/run", build_dir()}, source_dir());
  ASSERT_TRUE(demo.wait_for_err(ready_line)) << demo.out() << demo.err();
  ASSERT_TRUE(demo.wait_for_out("orsad: statistics: ", 2)) << demo.out() << demo.err();

  const std::string run_dir = between(demo.out(), "demo: node-a runs in ", " ");
  const pid_t stand_in = std::stoi(between(demo.out(), "(stand-in OrsaD pid ", ")"));
  const pid_t daemon = std::stoi(between(demo.out(), "/zelta-vexad, pid ", "\n"));
  ASSERT_FALSE(run_dir.empty()) << demo.out();
  EXPECT_EQ(::access(run_dir.c_str(), F_OK), 0);

  // As a Ctrl-C at the terminal: the signal goes to the whole foreground group.
  demo.signal_group(SIGINT);
  EXPECT_EQ(demo.wait_exit(), 107) << demo.out() << demo.err();
  EXPECT_NE(demo.err().find("Notice: Termination signal received, exiting...\n"), std::string::npos) << demo.err();
  EXPECT_EQ(last_line(demo.err()), "Notice: Exit with status 107 (Process terminated by signal)");
  EXPECT_NE(demo.out().find("demo: node-a stopped with status 107\n"), std::string::npos) << demo.out();
  EXPECT_FALSE(process_exists(stand_in));
  EXPECT_FALSE(process_exists(daemon));
  EXPECT_NE(::access(run_dir.c_str(), F_OK), 0) << run_dir;
}

}  // namespace
}  // namespace vx::test
