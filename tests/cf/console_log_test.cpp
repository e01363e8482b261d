/*
 * Writes through a console log in a child process and compares the exact bytes that arrive on
 * descriptor 2, with descriptor 1 staying empty.
 */
#include "cf/console_log.hpp"

#include <gtest/gtest.h>

#include "cf/child_process.hpp"

namespace {

TEST(console_log, line_formats) {
  child_result_t r = run_in_child([] {
    cf_console_log_t log(nullptr, nullptr);
    log.open();
    log.write(0, "zero");
    log.write(4, "four");
    // Level 7 has no name, so the line is kept and labelled "Unknown" instead of being dropped.
    log.write(7, "odd level");
    log.write_child("scanner", 321, "child text");
    log.out_of_memory();
    // Empty hooks were replaced by ones that do nothing.
    log.line_hook("x");
    log.child_hook("y");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Debug: zero\nError: four\nUnknown: odd level\nscanner-321: child text\nError: Not enough memory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
