/*
 * Checks cf_syslog_log_t with fakes in place of the system's syslog functions, so nothing reaches
 * the real log. The fakes append a text for each call to `calls`, and the tests compare these in
 * order: openlog on opening, syslog for what is written, closelog on destruction. The fixture
 * empties `calls` and sets the fakes before each test.
 */
#include "cf/syslog_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <syslog.h>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> calls;

void fake_openlog(const char* ident, int option, int facility) {
  // A null ident is recorded as "(null)", since a std::string must not be built from a null
  // pointer.
  calls.push_back("openlog " + std::string(ident == nullptr ? "(null)" : ident) + " " + std::to_string(option) +
                  " " + std::to_string(facility));
}

void fake_syslog(int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Expands the format as syslog does. A log text passed as the format itself would not come
  // through intact if it held a percent sign.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  calls.push_back("syslog " + std::to_string(priority) + " " + text);
}

void fake_closelog() { calls.push_back("closelog"); }

class syslog_log : public ::testing::Test {
protected:
  void SetUp() override {
    calls.clear();
    cf_syslog_api = {fake_openlog, fake_syslog, fake_closelog};
  }
};

TEST_F(syslog_log, priority_is_seven_minus_level) {
  struct case_t {
    int level;
    int priority;
  };
  // Syslog numbers fall as severity rises: level 0 gives 7 and level 4 gives 3. Levels outside
  // that range become errors instead of following the formula, which would make 2 of level 5 and 8
  // of level -1.
  for (const case_t& c : {case_t{0, LOG_DEBUG}, {1, LOG_INFO}, {2, LOG_NOTICE}, {3, LOG_WARNING}, {4, LOG_ERR},
                          {5, LOG_ERR}, {-1, LOG_ERR}, {42, LOG_ERR}})
    EXPECT_EQ(cf_syslog_priority(c.level), c.priority) << c.level;
}

TEST_F(syslog_log, calls) {
  {
    // Lives in an inner block so that its destructor has recorded closelog before the calls are
    // compared.
    cf_syslog_log_t log(nullptr, LOG_LOCAL3, nullptr, nullptr);
    log.open();
    log.write(2, "ready");
    log.write(9, "odd");
    log.write(0, "100% %s");  // the text is never a format
    log.write_child("scanner", 5, "child text");
    log.out_of_memory();
  }
  const std::vector<std::string> expected = {
      "openlog (null) " + std::to_string(LOG_PID) + " " + std::to_string(LOG_LOCAL3),
      "syslog 5 ready",
      "syslog 3 odd",
      "syslog 7 100% %s",
      "syslog 3 scanner-5: child text",
      "syslog 3 Error: Not enough memory",
      "closelog",
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(syslog_log, ident) {
  struct case_t {
    const char* ident;
    const char* passed;
  };
  for (const case_t& c : {case_t{nullptr, "(null)"}, {"", "(null)"}, {"vexad", "vexad"}}) {
    calls.clear();
    // The temporary is destroyed at the end of this statement, so there are two calls: openlog and
    // closelog. An empty ident is passed on as null, just like a missing one.
    cf_syslog_log_t(c.ident, LOG_DAEMON, nullptr, nullptr).open();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "openlog " + std::string(c.passed) + " " + std::to_string(LOG_PID) + " " +
                            std::to_string(LOG_DAEMON));
  }
}

}  // namespace
