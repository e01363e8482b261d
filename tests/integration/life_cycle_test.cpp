// The daemon's life under the stand-in OrsaD: start, reports, SIGHUP and the
// termination signals, as processes.
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "integration/stand_in_run.hpp"

namespace vx::test {
namespace {

const std::string sighup_line = "Notice: SIGHUP received, config will be ordered from OrsaD";
const std::string termination_line = "Notice: Termination signal received, exiting...";
const std::string exit_107_line = "Notice: Exit with status 107 (Process terminated by signal)";

// Stops the run with SIGTERM to the stand-in and checks the clean end, its
// last line and that the daemon is gone.
void expect_clean_stop(stand_in_run_t& run, pid_t daemon)
{
  expect_clean_stop(run);
  EXPECT_EQ(last_line(run.err()), exit_107_line) << run.err();
  EXPECT_FALSE(process_exists(daemon));
}

TEST(daemon_under_orsad, becomes_ready_then_reports_information_and_statistics)
{
  stand_in_run_t run;
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_out("orsad: statistics: ")) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();

  EXPECT_EQ(process_t::count(run.err(), ready_line), 1u);
  EXPECT_EQ(numbers_after(run.out(), "orsad: configuration request: answered with revision "),
            std::vector<unsigned>{1});
  EXPECT_EQ(numbers_after(run.out(), "orsad: information, revision "), std::vector<unsigned>{1});
  // Information first, then statistics, each report with all five entries.
  EXPECT_LT(run.out().find("orsad: information, revision 1: "), run.out().find("orsad: statistics: "));
  const std::regex complete(
      "orsad: statistics: update \\d+/\\d+/\\d+, file \\d+/\\d+/\\d+, engine \\d+/\\d+/\\d+, url \\d+/\\d+/\\d+, "
      "ql_adaptor \\d+/\\d+/\\d+ \\(base/in/out\\)");
  // The idle daemon goes on reporting every second; its unchanged figures
  // are printed once.
  run.process().wait_until([] { return false; }, std::chrono::milliseconds(2500));
  std::size_t reports = 0;
  for (const auto& line : lines_of(run.out())) {
    if (line.rfind("orsad: statistics: ", 0) != 0) continue;
    ++reports;
    EXPECT_TRUE(std::regex_match(line, complete)) << line;
  }
  EXPECT_EQ(reports, 1u) << run.out();

  expect_clean_stop(run, daemon);
}

TEST(daemon_under_orsad, two_sighups_in_a_row_apply_two_revisions_in_order)
{
  stand_in_run_t run;
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_out("orsad: information, revision 1: ")) << run.out() << run.err();

  // The second goes as soon as the first has been taken, so the kernel cannot
  // merge them, and before its configuration has come back.
  ::kill(daemon, SIGHUP);
  ASSERT_TRUE(run.process().wait_for_err(sighup_line)) << run.err();
  ::kill(daemon, SIGHUP);
  ASSERT_TRUE(run.process().wait_for_out("orsad: information, revision 3: ")) << run.out() << run.err();
  // The ready line comes on the daemon's own pipe, which the stand-in's line
  // may pass.
  ASSERT_TRUE(run.process().wait_for_err(ready_line, 3)) << run.err();

  EXPECT_EQ(numbers_after(run.out(), "orsad: configuration request: answered with revision "),
            (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(numbers_after(run.out(), "orsad: information, revision "), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(process_t::count(run.err(), sighup_line), 2u);
  EXPECT_EQ(process_t::count(run.err(), ready_line), 3u);

  expect_clean_stop(run, daemon);
}

TEST(daemon_under_orsad, termination_signal_stops_with_status_107)
{
  struct case_t {
    const char* name;
    int signal;
    bool before_first_answer;
    bool through_stand_in;  // else straight to the daemon
  };
  const case_t cases[] = {
      {"SIGTERM before the first configuration", SIGTERM, true, false},
      {"SIGINT before the first configuration", SIGINT, true, false},
      {"SIGTERM when ready", SIGTERM, false, false},
      {"SIGINT when ready", SIGINT, false, false},
      {"SIGTERM to the stand-in before the first configuration", SIGTERM, true, true},
      {"SIGINT to the stand-in when ready", SIGINT, false, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.before_first_answer) args.push_back("--hold-config");
    stand_in_run_t run(base_config, args);
    const pid_t daemon = run.daemon_pid();
    ASSERT_GT(daemon, 0) << run.out() << run.err();
    if (c.before_first_answer)
      ASSERT_TRUE(run.process().wait_for_out("orsad: configuration request: held")) << run.out();
    else
      ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();

    if (c.through_stand_in)
      run.process().signal(c.signal);
    else
      ::kill(daemon, c.signal);

    EXPECT_EQ(run.process().wait_exit(), 107) << run.out() << run.err();
    EXPECT_EQ(last_line(run.err()), exit_107_line) << run.err();
    EXPECT_EQ(process_t::count(run.err(), termination_line), 1u) << run.err();
    EXPECT_NE(run.out().find("orsad: the daemon exited with status 107 (Process terminated by signal)"),
              std::string::npos)
        << run.out();
    EXPECT_FALSE(process_exists(daemon));
    if (c.before_first_answer) {
      EXPECT_EQ(run.err().find(ready_line), std::string::npos) << run.err();
      EXPECT_EQ(run.out().find("orsad: information"), std::string::npos) << run.out();
    } else {
      // Under the configured log level the services' end shows as well.
      const auto termination = run.err().find(termination_line);
      const auto stopped = run.err().find("Debug: Inventory stopped");
      EXPECT_NE(stopped, std::string::npos) << run.err();
      EXPECT_LT(termination, stopped);
    }
  }
}

// What the daemon copies to COM_ZELTA_ADD_LOG_PIPE comes out of the stand-in.
TEST(daemon_under_orsad, log_pipe_lines_reach_the_stand_in)
{
  stand_in_run_t run(
      "log_level: LOG_LEVEL_INFO\n"
      "actual_log { type: FILE path: \"@DIR@/vexad.log\" }\n",
      {"--log-pipe"});
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_out("orsad: log: " + ready_line)) << run.out() << run.err();
  run.process().signal(SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.out() << run.err();
  EXPECT_FALSE(process_exists(daemon));
  // A file log copies its lines; nothing goes to the console.
  EXPECT_EQ(run.err(), "");
  EXPECT_NE(run.out().find("orsad: log: " + termination_line), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("orsad: log: " + exit_107_line), std::string::npos) << run.out();
}

// A socket file left by an earlier run would make the daemon's binding fail;
// the stand-in clears it as a supervisor does, and leaves any other file alone.
TEST(daemon_under_orsad, stand_in_removes_stale_socket_files_only)
{
  temp_dir_t dir;
  const std::string stale = dir.path() + "/file.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  stale.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  const std::string regular = dir.write("lindle-adaptor.sock", "not a socket");

  stand_in_run_t run(replace_all(base_config, "@DIR@", dir.path()));
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("orsad: removed the stale socket file " + stale), std::string::npos) << run.out();
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_EQ(::access(regular.c_str(), F_OK), 0);
  ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();
  expect_clean_stop(run, daemon);
}

}  // namespace
}  // namespace vx::test
