/*
 * Checks how a zt::Log configuration becomes a log object, and how COM_ZELTA_ADD_LOG_PIPE names a
 * descriptor that receives a copy of the lines. The variable is read when the caller passes no
 * line hook, so tests either unset it first or set it inside a forked child. Logs are inspected by
 * casting to the concrete type, or by installing them and looking at what comes out.
 */
#include "cf/log_factory.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/capture_log.hpp"
#include "cf/child_process.hpp"
#include "cf/console_log.hpp"
#include "cf/file_log.hpp"
#include "cf/syslog_log.hpp"

namespace {

// These take the place of the real syslog functions, so the tests leave nothing in the system log.
void silent_openlog(const char*, int, int) {}
void silent_syslog(int, const char*, ...) {}
void silent_closelog() {}

zt::Log log_of(zt::Log::LogType type) {
  zt::Log log;
  log.set_type(type);
  return log;
}

TEST(log_factory, level_of_configured_level) {
  struct case_t {
    int configured;
    int level;
  };
  // Configured levels 1 to 5 are one higher than the internal ones, so 3 becomes 2. Anything
  // outside that range, such as 0, 6 or -1, becomes 4, the error level.
  for (const case_t& c : {case_t{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}})
    EXPECT_EQ(cf_log_level_of(static_cast<zt::LogLevel>(c.configured)), c.level) << c.configured;
}

TEST(log_factory, kind_of_log_by_type) {
  ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
  // AUTO makes no log, so callers must be ready for a null pointer.
  EXPECT_EQ(cf_make_log(log_of(zt::Log::AUTO), nullptr, nullptr), nullptr);

  EXPECT_NE(std::dynamic_pointer_cast<cf_console_log_t>(cf_make_log(log_of(zt::Log::STDERR), nullptr, nullptr)),
            nullptr);
  // Asking for time stamps on stderr selects the file log, writing to descriptor 2. It must not
  // own that descriptor, or destroying the log would close the stderr of the process.
  zt::Log stamped = log_of(zt::Log::STDERR);
  stamped.set_show_timestamp(true);
  auto file = std::dynamic_pointer_cast<cf_file_log_t>(cf_make_log(stamped, nullptr, nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fd, 2);
  EXPECT_FALSE(file->owns);

  EXPECT_NE(std::dynamic_pointer_cast<cf_console_log_t>(cf_make_console_log()), nullptr);
}

TEST(log_factory, syslog_ident_and_facility) {
  ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
  cf_syslog_api = {silent_openlog, silent_syslog, silent_closelog};
  struct case_t {
    int facility;  // 0: field absent
    int expected;
  };
  // Values 10 to 17 stand for LOG_LOCAL0 to LOG_LOCAL7. An absent field gives the same result as
  // 1, LOG_DAEMON.
  const case_t cases[] = {{0, LOG_DAEMON},     {1, LOG_DAEMON},     {2, LOG_USER},       {3, LOG_MAIL},
                          {10, LOG_LOCAL0},    {11, LOG_LOCAL1},    {12, LOG_LOCAL2},    {13, LOG_LOCAL3},
                          {14, LOG_LOCAL4},    {15, LOG_LOCAL5},    {16, LOG_LOCAL6},    {17, LOG_LOCAL7}};
  for (const case_t& c : cases) {
    zt::Log log = log_of(zt::Log::SYSLOG);
    if (c.facility != 0) log.set_facility(static_cast<zt::Log::LogFacility>(c.facility));
    auto made = std::dynamic_pointer_cast<cf_syslog_log_t>(cf_make_log(log, nullptr, nullptr));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->facility, c.expected) << c.facility;
    EXPECT_EQ(made->ident, "");
  }
  zt::Log named = log_of(zt::Log::SYSLOG);
  named.set_ident("vexad");
  EXPECT_EQ(std::dynamic_pointer_cast<cf_syslog_log_t>(cf_make_log(named, nullptr, nullptr))->ident, "vexad");
}

TEST(log_factory, file_that_cannot_be_created_reports_the_first_error) {
  ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
  // With a trailing slash the creating open fails with EISDIR and the plain
  // open with ENOENT.
  char dir[] = "/tmp/vx_log_factory_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  zt::Log log = log_of(zt::Log::FILE);
  log.set_path(std::string(dir) + "/missing/");
  try {
    cf_make_log(log, nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const boost::filesystem::filesystem_error& e) {
    // The error of the first, creating open is reported; the ENOENT of the second attempt must not
    // overwrite it.
    EXPECT_EQ(e.code(), boost::system::error_code(EISDIR, boost::system::system_category()));
    EXPECT_EQ(e.path1().string(), log.path());
    EXPECT_NE(std::string(e.what()).find("Cannot create log"), std::string::npos) << e.what();
  }
  ::rmdir(dir);
}

TEST(log_factory, file_is_created_with_mode_0600_and_appended) {
  ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
  char dir[] = "/tmp/vx_log_factory_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/vexad.log";
  zt::Log log = log_of(zt::Log::FILE);
  log.set_path(path);
  // With an empty mask the kernel removes no permission bits, so the 0600 found below must come
  // from the mode the factory asks for.
  mode_t old_mask = ::umask(0);
  // Each pass opens the file anew after the previous log has closed it. If opening truncated the
  // file, "one" would be gone when the content is checked.
  for (const char* text : {"one", "two"}) {
    auto made = std::dynamic_pointer_cast<cf_file_log_t>(cf_make_log(log, nullptr, nullptr));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->owns);
    made->write(2, text);
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = child_detail::slurp(path);
  EXPECT_NE(content.find("Notice: one\n"), std::string::npos);
  EXPECT_NE(content.find("Notice: two\n"), std::string::npos);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Each record of a SOCK_SEQPACKET pair is one write(), so the test sees both
// the text of each copy and how it was written.
std::vector<std::string> records_of(int fd) {
  std::vector<std::string> records;
  char buffer[4096];
  // One recv returns one record. MSG_DONTWAIT makes an empty queue end the loop with -1 instead of
  // blocking; a record longer than 4096 bytes would be cut.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) records.emplace_back(buffer, n);
  return records;
}

TEST(log_factory, pipe_receives_a_copy_of_each_line_of_syslog_and_file_logs) {
  struct case_t {
    const char* name;
    zt::Log::LogType type;
    bool show_timestamp;
    bool copies;
  };
  // Copies belong to the file and syslog types. Stamped stderr gets none, although it is served by
  // the same class as a file log, so the configured type decides and not the class.
  const case_t cases[] = {
      {"file", zt::Log::FILE, false, true},
      {"syslog", zt::Log::SYSLOG, false, true},
      {"console", zt::Log::STDERR, false, false},
      {"stamped stderr", zt::Log::STDERR, true, false},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
      ::setenv("COM_ZELTA_ADD_LOG_PIPE", std::to_string(pair[0]).c_str(), 1);
      cf_syslog_api = {silent_openlog, silent_syslog, silent_closelog};
      zt::Log log = log_of(c.type);
      log.set_path("/dev/null");
      log.set_show_timestamp(c.show_timestamp);
      cf_log_install(cf_make_log(log, nullptr, nullptr));
      cf_log_write(1, "hello");
      cf_log_write_child("kid", 3, "hi");
      // The descriptor number is known only in the child, so it is sent ahead of a '|' for the
      // parent to build the expected text from.
      std::string all = std::to_string(pair[0]) + "|";
      for (const auto& record : records_of(pair[1])) all += "<" + record + ">";
      print(all);
    });
    std::string fd = r.out.substr(0, r.out.find('|'));
    std::string expected = fd + "|";
    // A line arrives as two records, the text and then the newline. The factory's own Debug notice
    // comes first: it was logged before any log was installed and is replayed into the new one.
    if (c.copies)
      expected += "<Debug: Log Factory: Additional log - " + fd + "><\n><Info: hello><\n><[kid-3] hi><\n>";
    EXPECT_EQ(r.out, expected) << c.name;
  }
}

TEST(log_factory, caller_hook_is_kept_for_stderr) {
  child_result_t r = run_in_child([] {
    ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
    std::vector<std::string> copies;
    // The hook gets the formatted line without its newline, "Warning: careful"; the newline in the
    // expected output is added by joined.
    cf_log_install(cf_make_log(log_of(zt::Log::STDERR), [&](const std::string& s) { copies.push_back(s); }, nullptr));
    cf_log_write(3, "careful");
    print(joined(copies));
  });
  EXPECT_EQ(r.out, "Warning: careful\n");
  EXPECT_EQ(r.err, "Warning: careful\n");
}

TEST(log_factory, environment_variable_values) {
  struct case_t {
    const char* value;
    int threshold;
    const char* logged;  // what the factory logs, as "<level> <text>"
  };
  const char* wrong = "4 Log Factory: Wrong environment variable COM_ZELTA_ADD_LOG_PIPE\n";
  // The whole value must be a decimal int: blanks, trailing characters, a lone sign and
  // 2147483648, one above the largest int, are rejected, while "+7" and negative numbers are
  // accepted. The complaint has level 4, so it passes a threshold of 4 but not 5; the notice has
  // level 0 and is already silent at 1.
  const case_t cases[] = {
      {"", 0, wrong},
      {"abc", 0, wrong},
      {"5x", 0, wrong},
      {" 5", 0, wrong},
      {"+", 0, wrong},
      {"2147483648", 0, wrong},
      {"-2147483649", 0, wrong},
      {"abc", 4, wrong},
      {"abc", 5, ""},
      {"+7", 0, "0 Log Factory: Additional log - 7\n"},
      {"-1", 0, "0 Log Factory: Additional log - -1\n"},
      {"2147483647", -2, "0 Log Factory: Additional log - 2147483647\n"},
      {"-2147483648", 0, "0 Log Factory: Additional log - -2147483648\n"},
      {"7", 1, ""},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] {
      std::vector<std::string> lines;
      cf_log_install(std::make_shared<capture_log_t>(lines));
      // Installing the log has recorded "open", which must not count as output of the factory.
      lines.clear();
      cf_log_threshold = c.threshold;
      ::setenv("COM_ZELTA_ADD_LOG_PIPE", c.value, 1);
      cf_log_t::hook_t hook = make_default_callback();
      // Writing to a descriptor that is not open must neither log anything nor end the process,
      // which the status check below confirms.
      hook("a line to a descriptor that may not exist");
      // A hook given by the caller leaves the variable unread.
      cf_make_log(log_of(zt::Log::AUTO), [](const std::string&) {}, nullptr);
      print(joined(lines));
    });
    EXPECT_EQ(r.status, 0) << c.value;
    EXPECT_EQ(r.out, c.logged) << '"' << c.value << "\" threshold " << c.threshold;
  }
}

TEST(log_factory, every_factory_call_without_hook_reads_the_variable) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> lines;
    cf_log_install(std::make_shared<capture_log_t>(lines));
    lines.clear();
    ::setenv("COM_ZELTA_ADD_LOG_PIPE", "x", 1);
    // The bad value is reported once per call, giving two lines. AUTO reads the variable even
    // though it returns no log, and STDERR even though it sends no copies.
    cf_make_log(log_of(zt::Log::AUTO), nullptr, nullptr);
    cf_make_log(log_of(zt::Log::STDERR), nullptr, nullptr);
    print(std::to_string(lines.size()) + "\n");
  });
  EXPECT_EQ(r.out, "2\n");
}

}  // namespace
