/*
 * Checks the line format, the time stamp and the descriptor ownership of the log that writes to a
 * file descriptor. The stamp is tested with fixed times, and whole lines with a pattern, since the
 * moment of writing is unknown.
 */
#include "cf/file_log.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cf/child_process.hpp"

namespace {

class file_log : public ::testing::Test {
protected:
  // Stamps use local time, so the zone is pinned to keep the expected texts independent of the
  // machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(file_log, time_stamp_is_local_time_to_the_second) {
  struct case_t {
    std::time_t time;
    const char* stamp;
  };
  // The cases include a leap day and the last second before a change of month day.
  const case_t cases[] = {
      {0, "1970-Jan-01 00:00:00"},
      {1704462312, "2024-Jan-05 13:45:12"},
      {951782400, "2000-Feb-29 00:00:00"},
      {1719878399, "2024-Jul-01 23:59:59"},
      {1733011200, "2024-Dec-01 00:00:00"},
  };
  for (const case_t& c : cases) EXPECT_EQ(cf_time_stamp(c.time), c.stamp) << c.time;

  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX zone strings count hours west of UTC, so "UTC-2" lies two hours east and 13:45:12
  // becomes 15:45:12.
  EXPECT_EQ(cf_time_stamp(1704462312), "2024-Jan-05 15:45:12");
}

TEST_F(file_log, line_formats) {
  char path[] = "/tmp/vx_file_log_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    cf_file_log_t log(fd, true, nullptr, nullptr);
    EXPECT_EQ(log.pid, ::getpid());
    log.open();
    log.write(2, "ready");
    log.write(-1, "odd");
    log.write_child("scanner", 77, "child text");
    log.out_of_memory();
  }
  // Owned descriptors are closed with the log.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  const std::string stamp = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";
  const std::string pid = std::to_string(::getpid());
  // Child lines carry the child's name and pid in place of the log's own pid, and the memory
  // notice has no stamp at all.
  std::regex expected(stamp + " \\[" + pid + "\\] Notice: ready\n" +  //
                      stamp + " \\[" + pid + "\\] Unknown: odd\n" +    //
                      stamp + " \\[scanner-77\\] child text\n" +       //
                      "Error: Not enough memory\n");
  std::string content = child_detail::slurp(path);
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
  ::unlink(path);
}

TEST_F(file_log, descriptor_not_owned_stays_open) {
  int fd = ::open("/dev/null", O_WRONLY);
  { cf_file_log_t log(fd, false, nullptr, nullptr); }
  // F_GETFD fails with -1 on a closed descriptor, so any other result means it is still open.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);
  { cf_file_log_t log(-1, true, nullptr, nullptr); }  // nothing to close
}

}  // namespace
