#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cf/log.hpp"

// The logging library and the process handlers keep process-wide state that
// only moves forward (buffering, installed, final) and end the process, so
// their tests run each scenario in a forked child.
struct child_result_t {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // what the child wrote to descriptor 1
  std::string err;  // what the child wrote to descriptor 2
};

namespace child_detail {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string temp_file(int& fd) {
  char name[] = "/tmp/vx_cf_child_XXXXXX";
  fd = ::mkstemp(name);
  return name;
}

}  // namespace child_detail

// Runs `body` in a child whose descriptors 1 and 2 go to files; the child then
// calls exit(0), so at-exit handlers run, unless `body` ends the process itself.
// Writes to the child's descriptor 1 unbuffered.
inline void print(const std::string& text) { cf_write_all(1, text.data(), text.size()); }

template <typename Body>
child_result_t run_in_child(Body body) {
  int out_fd = -1, err_fd = -1;
  std::string out_path = child_detail::temp_file(out_fd);
  std::string err_path = child_detail::temp_file(err_fd);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::alarm(20);  // a hung scenario fails instead of blocking the suite
    body();
    std::fflush(nullptr);
    std::exit(0);
  }
  child_result_t result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = child_detail::slurp(out_path);
  result.err = child_detail::slurp(err_path);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return result;
}

// A forked child starts from its parent's state, which the tests run before
// in the same process may have moved on (an installed log). A test that needs
// the state a process starts with, or that leaves a log of its own installed,
// begins with `if (ran_alone()) return;`: in the test process it runs the
// current test alone in a fresh process of this program, whose failures are
// this test's, and returns true; in that fresh process it returns false and
// the test goes on.
inline bool ran_alone() {
  static const char alone[] = "VX_TEST_RUNS_ALONE";
  if (std::getenv(alone) != nullptr) return false;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const child_result_t r = run_in_child([&] {
    ::alarm(0);  // the test's own children set theirs
    ::setenv(alone, "1", 1);
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    char self[] = "/proc/self/exe";
    char* args[] = {self, filter.data(), nullptr};
    ::execv(self, args);
    print("execv failed\n");
    std::_Exit(127);
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return true;
}
