/*
 * Checks the two ways a process is ended on purpose: cf_exit_with_status, which logs a closing
 * line, and cf_terminate_handler, which logs the active exception. Both end the process, so
 * scenarios run in a forked child and are judged by its exit status and output. With no log
 * installed, the lines are buffered and come out on descriptor 2 at the end; with one installed,
 * they go through it and its threshold.
 */
#include "cf/exit.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/capture_log.hpp"
#include "cf/child_process.hpp"
#include "cf/log.hpp"

namespace {

TEST(exit, exit_line_names_the_status) {
  struct case_t {
    int status;
    const char* line;
  };
  // Status 77 has no text, so the number itself appears in the brackets, and it is still used as
  // the exit status.
  const case_t cases[] = {
      {0, "Notice: Exit with status 0 (Success)\n"},
      {1, "Notice: Exit with status 1 (Error on monitor channel)\n"},
      {102, "Notice: Exit with status 102 (Invalid configuration)\n"},
      {107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
      {125, "Notice: Exit with status 125 (Unexpected error)\n"},
      {77, "Notice: Exit with status 77 (77)\n"},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] { cf_exit_with_status(c.status); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.line);
  }
}

TEST(exit, buffered_lines_at_or_above_notice_precede_the_exit_line) {
  // No log is installed, so the four lines wait in the buffer. Levels 0 and 1 are below notice,
  // which is 2, and are left out when the buffer is written.
  child_result_t r = run_in_child([] {
    cf_log_write(0, "debug");
    cf_log_write(1, "info");
    cf_log_write(2, "notice");
    cf_log_write(4, "error");
    cf_exit_with_status(107);
  });
  EXPECT_EQ(r.status, 107);
  EXPECT_EQ(r.err, "Notice: notice\nError: error\nNotice: Exit with status 107 (Process terminated by signal)\n");
}

TEST(exit, installed_log_and_threshold_are_kept) {
  struct case_t {
    int threshold;
    const char* logged;
  };
  // The closing line has level 2, so a threshold of 2 lets it through and 3 suppresses it. The
  // exit status is the same either way.
  for (const case_t& c : {case_t{2, "open\n2 Exit with status 102 (Invalid configuration)\n"}, {3, "open\n"}}) {
    child_result_t r = run_in_child([&] {
      // Static because the at-exit function below cannot capture anything. It is also constructed
      // before that function is registered, so it is destroyed after the function has run.
      static std::vector<std::string> lines;
      cf_log_install(std::make_shared<capture_log_t>(lines));
      cf_log_threshold = c.threshold;
      std::atexit([] { cf_write_all(1, joined(lines).data(), joined(lines).size()); });
      cf_exit_with_status(102);
    });
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.out, c.logged) << c.threshold;
    EXPECT_EQ(r.err, "");
  }
}

template <typename Exception>
[[noreturn]] void terminate_while_handling(Exception e) {
  std::set_terminate(cf_terminate_handler);
  try {
    throw e;
  } catch (...) {
    // Terminating inside the catch block keeps the exception current, so that the handler can
    // still look it up. Called after the block, it would find none.
    std::terminate();
  }
}

TEST(exit, terminate_handler) {
  struct case_t {
    const char* name;
    void (*body)();
    int status;
    const char* err;
  };
  // The exit status follows the same mapping as cf_error_code, for example 24 for EACCES and 21
  // for std::bad_alloc. A null err means that only the start of the output is compared, as the
  // wording of the system message can vary.
  const case_t cases[] = {
      {"no active exception",
       [] {
         std::set_terminate(cf_terminate_handler);
         std::terminate();
       },
       125, "Error: Unexpected exception\n"},
      {"runtime_error", [] { terminate_while_handling(std::runtime_error("boost::asio::x: broken")); }, 125,
       "Error: x: broken\n"},
      {"system error",
       [] {
         terminate_while_handling(boost::system::system_error(
             boost::system::error_code(EACCES, boost::system::system_category()), "bind"));
       },
       24, nullptr},
      {"bad_alloc", [] { terminate_while_handling(std::bad_alloc()); }, 21, "Error: Not enough memory\n"},
      {"non-standard exception", [] { terminate_while_handling(42); }, 125, "Error: Unexpected exception\n"},
      {"buffered lines replayed",
       [] {
         cf_log_write(1, "info");
         cf_log_write(3, "warning");
         std::set_terminate(cf_terminate_handler);
         std::terminate();
       },
       125, "Warning: warning\nError: Unexpected exception\n"},
      {"no at-exit handlers run",
       [] {
         // This would add "at exit" to the output if the handler left through std::exit; the
         // expected text lacks it, so the process must end without running such functions.
         std::atexit([] { cf_write_all(2, "at exit\n", 8); });
         cf_log_write(3, "w");
         std::set_terminate(cf_terminate_handler);
         std::terminate();
       },
       125, "Warning: w\nError: Unexpected exception\n"},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_EQ(r.err.rfind("Error: bind: ", 0), 0u) << c.name << ": " << r.err;
    }
  }
}

TEST(exit, terminate_handler_respects_an_error_threshold_above_error) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> lines;
    cf_log_install(std::make_shared<capture_log_t>(lines));
    cf_log_threshold = 5;
    // The error line has level 4 and falls below the threshold of 5, but the process still ends
    // with 125.
    terminate_while_handling(std::runtime_error("hidden"));
  });
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "");
}

// A log that cannot even allocate a line: the handler falls back to the
// allocation-free notice.
struct out_of_memory_log_t : capture_log_t {
  using capture_log_t::capture_log_t;
  // Failing here replaces the original problem: the scenario throws a runtime_error, which alone
  // would give 125, but the child ends with 21 as for a memory shortage.
  void write(int, const std::string&) override { throw std::bad_alloc(); }
  void out_of_memory() override { cf_write_all(2, "oom notice\n", 11); }
};

TEST(exit, terminate_handler_out_of_memory) {
  child_result_t r = run_in_child([] {
    static std::vector<std::string> lines;
    cf_log_install(std::make_shared<out_of_memory_log_t>(lines));
    terminate_while_handling(std::runtime_error("anything"));
  });
  EXPECT_EQ(r.status, 21);
  EXPECT_EQ(r.err, "oom notice\n");
}

}  // namespace
