// How the daemon ends when OrsaD, its configuration or its environment fails
// it: one run per fault, status and Error line checked.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"

namespace vx::test {
namespace {

// A channel that finds its uplink by DNS, with no resolver file to read.
const std::string dns_config = base_config +
                               "file_channel: true\n"
                               "file_uplink { dns { service_name: \"vexad\" } }\n"
                               "dns_resolver_conf_path: \"@DIR@/missing-resolv.conf\"\n";

// Builds the closing notice without a line end, since it is compared whole with last_line():
// exit_line(102, "Invalid configuration") gives "Notice: Exit with status 102 (Invalid
// configuration)".
std::string exit_line(int status, const std::string& text)
{
  return "Notice: Exit with status " + std::to_string(status) + " (" + text + ")";
}

// Waits for the run's process first, so the text checks look at a finished run. The caller must
// pass the daemon's pid, taken while it ran, and an error_line without its line end.
void expect_end(stand_in_run_t& run, pid_t daemon, int status, const std::string& status_text,
                const std::string& error_line)
{
  EXPECT_EQ(run.process().wait_exit(), status) << run.out() << run.err();
  EXPECT_EQ(last_line(run.err()), exit_line(status, status_text)) << run.err();
  // One "Error: " in the whole output, together with the next check, means that the expected error
  // is the sole one: a second error fails the test even when the expected line is there too.
  EXPECT_EQ(process_t::count(run.err(), "Error: "), 1u) << run.err();
  // The added line end makes the match reach the end of the line, so extra text after the expected
  // error fails.
  EXPECT_EQ(process_t::count(run.err(), error_line + "\n"), 1u) << "want: " << error_line << "\n" << run.err();
  EXPECT_FALSE(process_exists(daemon));
}

TEST(daemon_fault, each_fault_ends_the_daemon_with_its_status_and_error)
{
  // Rows fill these fields by position, so a new field or another order means changing each row.
  struct case_t {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    int status;
    const char* status_text;
    std::string error_line;  // @DIR@ for the run's folder
  };
  // Shared by the rows whose monitor value does not convert to an int. 4294967303 is 2^32 + 7: cut
  // to 32 bits it would pass for descriptor 7, so the row shows that overflow is refused. The
  // values 8 and -1 do convert, and fail later, at fcntl.
  const std::string bad_cast = "Error: bad lexical cast: source type value could not be interpreted as target";
  const case_t cases[] = {
      {"OrsaD closes its end", base_config, {"--close-after", "2"}, 1, "Error on monitor channel",
       "Error: OrsaD: End of file"},
      {"an unsolicited configuration answer", base_config, {"--unsolicited-config"}, 1, "Error on monitor channel",
       "Error: OrsaD: Unexpected GET_CONFIG_RESPONSE"},
      {"a garbage frame", base_config, {"--garbage-frame"}, 1, "Error on monitor channel",
       "Error: OrsaD: zt.Orsad2VexaDMessage: invalid message format"},
      {"a dns uplink without its resolver file", dns_config, {}, 102, "Invalid configuration",
       "Error: Cannot apply configuration (revision 1): Cannot open @DIR@/missing-resolv.conf: No such file or "
       "directory"},
      {"COM_ZELTA_MONITOR=7x", base_config, {"--monitor-value", "7x"}, 125, "Unexpected error", bad_cast},
      {"COM_ZELTA_MONITOR empty", base_config, {"--monitor-value", ""}, 125, "Unexpected error", bad_cast},
      {"COM_ZELTA_MONITOR with a leading blank", base_config, {"--monitor-value", " 7"}, 125, "Unexpected error",
       bad_cast},
      {"COM_ZELTA_MONITOR beyond int", base_config, {"--monitor-value", "4294967303"}, 125, "Unexpected error",
       bad_cast},
      {"COM_ZELTA_MONITOR names a closed descriptor", base_config, {"--monitor-fd", "7", "--monitor-value", "8"},
       125, "Unexpected error", "Error: fcntl: Bad file descriptor"},
      {"COM_ZELTA_MONITOR=-1", base_config, {"--monitor-value", "-1"}, 125, "Unexpected error",
       "Error: fcntl: Bad file descriptor"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_run_t run(c.config, c.args);
    const pid_t daemon = run.daemon_pid();
    ASSERT_GT(daemon, 0) << run.out() << run.err();
    // The folder exists only once the run does, so the placeholder is filled in here and not in
    // the table.
    expect_end(run, daemon, c.status, c.status_text, replace_all(c.error_line, "@DIR@", run.dir()));
    EXPECT_NE(run.out().find("orsad: the daemon exited with status " + std::to_string(c.status)),
              std::string::npos)
        << run.out();
    // Rows with status 1 fail on what OrsaD does over the channel, which may come after the daemon
    // is ready; the other faults must stop it before that.
    if (c.status != 1) {
      EXPECT_EQ(run.err().find("Ready for service"), std::string::npos) << run.err();
    }
  }
}

// The stand-in reads the file for every request: a configuration broken after
// the start ends the daemon on the SIGHUP that fetches it, naming its revision.
TEST(daemon_fault, configuration_that_cannot_be_applied_after_sighup)
{
  stand_in_run_t run;
  const pid_t daemon = run.daemon_pid();
  // kill() with pid 0 would send the SIGHUP below to the test's own process group.
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  // Revision 1 must be reported before the file is replaced; otherwise the first request could
  // already read the broken configuration, and the error would name revision 1.
  ASSERT_TRUE(run.process().wait_for_out("orsad: information, revision 1: ")) << run.out() << run.err();
  run.write_config(dns_config);
  ::kill(daemon, SIGHUP);
  expect_end(run, daemon, 102, "Invalid configuration",
             "Error: Cannot apply configuration (revision 2): Cannot open " + run.dir() +
                 "/missing-resolv.conf: No such file or directory");
  // Stopped before it could report the revision as running.
  EXPECT_EQ(run.out().find("orsad: information, revision 2"), std::string::npos) << run.out();
  EXPECT_NE(run.err().find("Debug: Inventory stopped"), std::string::npos) << run.err();
}

// The counterpart of the refused spellings: "+7" converts to 7, the descriptor given by
// --monitor-fd, and the daemon starts normally.
TEST(daemon_fault, monitor_value_with_a_plus_sign_is_accepted)
{
  stand_in_run_t run(base_config, {"--monitor-fd", "7", "--monitor-value", "+7"});
  const pid_t daemon = run.daemon_pid();
  ASSERT_GT(daemon, 0) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_out("orsad: information, revision 1: ")) << run.out() << run.err();
  ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();
  run.process().signal(SIGTERM);
  EXPECT_EQ(run.process().wait_exit(), 107) << run.out() << run.err();
  EXPECT_EQ(last_line(run.err()), exit_line(107, "Process terminated by signal"));
  EXPECT_FALSE(process_exists(daemon));
}

}  // namespace
}  // namespace vx::test
