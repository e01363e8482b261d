/*
 * Runs the built program as a child process through run_program and checks what a caller sees: its
 * output streams, its exit status and the signal that ended it. Without arguments it must refuse
 * on stdout with status 1, and a bad option must give status 125 with a single line on stderr. The
 * last test repeats such runs with the reader of one stream gone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_program.hpp"

namespace {

const char refusal[] = "Cannot run standalone. See zelta-vexad(1) for details.\n";

TEST(main, refuses_to_run_alone) {
  struct case_t {
    const char* name;
    std::vector<std::string> env;
  };
  const case_t cases[] = {
      {"no environment", {}},
      {"unrelated environment", {"PATH=/usr/bin:/bin", "COM_ZELTA_ADD_LOG_PIPE=1", "LANG=C"}},
  };
  for (const case_t& c : cases) {
    program_result_t r = run_program({vexad_path()}, c.env);
    EXPECT_EQ(r.out, refusal) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

TEST(main, command_line_error_is_one_error_line_and_status_125) {
  const std::vector<std::vector<std::string>> cases = {
      {"--foo"},
      {"-x"},
      {"--version=yes"},
      {"--help", "--nope"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {vexad_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    program_result_t r = run_program(argv);
    EXPECT_EQ(r.status, 125) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // This must stop the test: with empty text, find gives npos and size() - 1 wraps to the same
    // value, so the one-line check below would pass on no output.
    ASSERT_FALSE(r.err.empty()) << args[0];
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
    EXPECT_EQ(r.err.find("Exit with status"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run_program({vexad_path(), "--foo"}).err, "Error: unrecognised option '--foo'\n");
}

// A reader that went away must not kill the process by SIGPIPE: it still ends
// with its own status.
TEST(main, gone_reader_does_not_kill_the_process) {
  struct case_t {
    const char* name;
    std::vector<std::string> args;
    gone_reader_t gone;
    int status;
  };
  const case_t cases[] = {
      {"version to closed stdout", {"--version"}, gone_reader_t::out, 0},
      {"help to closed stdout", {"--help"}, gone_reader_t::out, 0},
      {"refusal to closed stdout", {}, gone_reader_t::out, 1},
      {"error line to closed stderr", {"--foo"}, gone_reader_t::err, 125},
  };
  for (const case_t& c : cases) {
    std::vector<std::string> argv = {vexad_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The statuses match those of a run with its reader present, so a lost reader may not change
    // the result either.
    program_result_t r = run_program(argv, {}, "", "", c.gone);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

}  // namespace
