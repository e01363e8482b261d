/*
 * Checks how a configuration turns into an installed log, a threshold and the SSH library's debug
 * switches, judged by what forked children write. A child first replaces the syslog functions,
 * then builds a service on a configuration object and reloads it one or more times. The service
 * reads that same object on every reload, so a scenario changes it in place between calls. The
 * parent then compares the child's exit status, its captured output and, for file logs, the lines
 * left on disk.
 */
#include "core/log_service.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/child_process.hpp"
#include "cf/log.hpp"
#include "cf/log_sink.hpp"
#include "cf/syslog_log.hpp"
#include "ssh/log.hpp"

// The logging library and the SSH library's switches are process-wide and the
// library's buffering state only moves forward, so every scenario runs in a
// forked child and reports through its standard output and error. A child
// starts from its parent's state, and other suites of this program install a
// log in the test process itself (the life cycle's); so each test runs alone
// in a fresh process of this program first (ran_alone).

namespace {

// Stands in for the system's syslog, writing what it is given to standard output.
void fake_openlog(const char* ident, int option, int facility)
{
  // A null ident is spelled out, because building a std::string from a null pointer is undefined.
  print("openlog " + std::string(ident ? ident : "(null)") + " " + std::to_string(option) + " " +
        std::to_string(facility) + "\n");
}

void fake_syslog(int priority, const char* format, ...)
{
  char text[512];
  va_list args;
  va_start(args, format);
  // The caller's format is expanded here, so the tests see the final text; anything longer than
  // 511 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  print("syslog " + std::to_string(priority) + " " + text + "\n");
}

void fake_closelog() { print("closelog\n"); }

// What every child does first: no copy of the lines to a pipe, and syslog
// kept away from the system's.
void prepare_child()
{
  ::unsetenv("COM_ZELTA_ADD_LOG_PIPE");
  // The table of functions is process-wide, but the assignment happens in a forked child and does
  // not reach the parent. It has to come before the first reload, which may open syslog.
  cf_syslog_api = cf_syslog_api_t{fake_openlog, fake_syslog, fake_closelog};
}

zt::VexaDConfig stderr_config(zt::LogLevel level, bool debug_ssh = false)
{
  zt::VexaDConfig config;
  config.set_log_level(level);
  config.set_debug_ssh(debug_ssh);
  config.mutable_actual_log()->set_type(zt::Log::STDERR);
  return config;
}

zt::VexaDConfig file_config(const std::string& path, zt::LogLevel level = zt::LOG_LEVEL_DEBUG)
{
  zt::VexaDConfig config;
  config.set_log_level(level);
  config.mutable_actual_log()->set_type(zt::Log::FILE);
  config.mutable_actual_log()->set_path(path);
  return config;
}

// A file that cannot be opened gives an empty string, so a log that was not written shows up as
// zero lines in the comparison.
std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file line without its time stamp and process id: "Level: text".
std::string without_stamp(const std::string& line)
{
  // The first "] " ends the stamp, and adding 2 skips the bracket and the space, which leaves
  // "Notice: first" for example. A line without a stamp comes back whole.
  auto pos = line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

class temp_dir_t {
public:
  temp_dir_t()
  {
    char name[] = "/tmp/vx_log_service_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~temp_dir_t() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Descriptors of this process open on `path`.
int descriptors_on(const std::string& path)
{
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() adds no terminator, so one byte of the buffer is held back for it. A number that
    // is not open has no link and is skipped. The links hold absolute paths, so the argument has
    // to be absolute too.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) ++count;
  }
  return count;
}

TEST(log_service, file_log_appends_across_reloads)
{
  // Comes before the directory is made, so a process that only hands the test on does not create
  // one.
  if (ran_alone()) return;
  temp_dir_t dir;
  const std::string path = dir.path() + "/vexad.log";
  {
    // Content that is there before the first reload shows that opening the log appends instead of
    // truncating.
    std::ofstream(path) << "kept from before\n";
  }
  child_result_t r = run_in_child([&] {
    prepare_child();
    zt::VexaDConfig config = file_config(path);
    vx::service::log_t service(config);
    service.reload();
    cf_log_write(2, "first");
    service.reload();
    cf_log_write(2, "second");
    service.reload();
    cf_log_write(4, "third");
    // Each reload opened the file anew and the previous descriptor went with
    // the previous log.
    print(std::to_string(descriptors_on(path)) + "\n");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  auto lines = lines_of(slurp(path));
  // One line from before and one for each of the three writes, so no reload lost or repeated a
  // line.
  ASSERT_EQ(lines.size(), 4u) << slurp(path);
  EXPECT_EQ(lines[0], "kept from before");
  EXPECT_EQ(without_stamp(lines[1]), "Notice: first");
  EXPECT_EQ(without_stamp(lines[2]), "Notice: second");
  EXPECT_EQ(without_stamp(lines[3]), "Error: third");
}

TEST(log_service, threshold_filters_buffered_lines_and_is_copied_to_the_sites)
{
  if (ran_alone()) return;
  struct case_t {
    zt::LogLevel level;
    const char* replayed;
    const char* thresholds;
  };
  // The lines are written before a log exists and are replayed by the reload that installs one.
  // The threshold of that reload decides: at Notice, which is 2, the lines of level 0 and 1 are
  // dropped and 2, 3 and 4 appear.
  const case_t cases[] = {
      {zt::LOG_LEVEL_DEBUG, "Debug: d\nInfo: i\nNotice: n\nWarning: w\nError: e\n", "0 0\n"},
      {zt::LOG_LEVEL_NOTICE, "Notice: n\nWarning: w\nError: e\n", "2 2\n"},
      {zt::LOG_LEVEL_WARNING, "Warning: w\nError: e\n", "3 3\n"},
      {zt::LOG_LEVEL_ERROR, "Error: e\n", "4 4\n"},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] {
      prepare_child();
      for (auto [level, text] : {std::pair{0, "d"}, {1, "i"}, {2, "n"}, {3, "w"}, {4, "e"}})
        cf_log_write(level, text);
      zt::VexaDConfig config = stderr_config(c.level);
      vx::service::log_t service(config);
      service.reload();
      // The first number is the logging library's threshold, the second the copy that the daemon's
      // log sites test; a successful reload leaves both equal.
      print(std::to_string(cf_log_threshold) + " " + std::to_string(vx::util::log_threshold) + "\n");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.replayed) << c.level;
    EXPECT_EQ(r.out, c.thresholds) << c.level;
  }
}

TEST(log_service, lowered_threshold_on_a_later_reload)
{
  if (ran_alone()) return;
  child_result_t r = run_in_child([&] {
    prepare_child();
    // Starting from the highest level shows that a reload can lower the threshold as well as raise
    // it, here from 4 to 0.
    zt::VexaDConfig config = stderr_config(zt::LOG_LEVEL_ERROR);
    vx::service::log_t service(config);
    service.reload();
    print(std::to_string(vx::util::log_threshold) + "\n");
    // An absent level reads as Debug.
    config.clear_log_level();
    service.reload();
    print(std::to_string(vx::util::log_threshold) + "\n");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4\n0\n");
}

TEST(log_service, unusable_log_path_fails_and_keeps_the_installed_log)
{
  if (ran_alone()) return;
  temp_dir_t dir;
  const std::string good = dir.path() + "/vexad.log";
  // The directory in between is not created, so opening the file fails with ENOENT.
  const std::string bad = dir.path() + "/missing/vexad.log";
  child_result_t r = run_in_child([&] {
    prepare_child();
    zt::VexaDConfig config = file_config(good, zt::LOG_LEVEL_INFO);
    vx::service::log_t service(config);
    service.reload();

    // Path, level and SSH switch all change at once, so the one failing reload shows which of them
    // took effect.
    config = file_config(bad, zt::LOG_LEVEL_DEBUG);
    config.set_debug_ssh(true);
    try {
      service.reload();
      print("no exception\n");
    } catch (const boost::filesystem::filesystem_error& e) {
      print(std::string(e.what()) + "\n" + e.path1().string() + "\n" + std::to_string(e.code().value()) + " " +
            e.code().category().name() + "\n");
    }
    // The library's threshold has the new value already; the sites' copy,
    // the log and the SSH switches keep the previous ones.
    print(std::to_string(cf_log_threshold) + " " + std::to_string(vx::util::log_threshold) + "\n");
    // A Debug line gets into the first log although that log was configured for Info, because the
    // library's threshold is already 0.
    cf_log_write(0, "still the first log");
    // Neither SSH line may show the new debug_ssh setting: the IO line is missing from the
    // expected log, and the Kex line appears without the "SSH: " prefix.
    zt::ssh::log(zt::ssh::log_io, 1, "IO: not switched on");
    zt::ssh::log(zt::ssh::log_kex, 1, "Kex: unprefixed");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0].rfind("Cannot create log", 0), 0u) << out[0];
  EXPECT_NE(out[0].find(bad), std::string::npos) << out[0];
  EXPECT_EQ(out[1], bad);
  EXPECT_EQ(out[2], std::to_string(ENOENT) + " system");
  // Debug is 0 in the library, while the sites still hold 1, the Info of the last successful
  // reload.
  EXPECT_EQ(out[3], "0 1");
  std::vector<std::string> written;
  for (const auto& line : lines_of(slurp(good))) written.push_back(without_stamp(line));
  EXPECT_EQ(written, (std::vector<std::string>{"Debug: still the first log", "Debug: Kex: unprefixed"}));
}

TEST(log_service, default_syslog_without_a_configured_log)
{
  if (ran_alone()) return;
  // AUTO asks the factory for no log; with none installed yet the daemon
  // would buffer for ever, so it logs to the schema's default instead.
  struct case_t {
    const char* name;
    bool auto_log;
  };
  for (const case_t& c : {case_t{"absent", false}, case_t{"auto", true}}) {
    child_result_t r = run_in_child([&] {
      prepare_child();
      // Written while no log is installed, so it is buffered and has to survive until the reload.
      cf_log_write(1, "early");
      zt::VexaDConfig config;
      if (c.auto_log) config.mutable_actual_log()->set_type(zt::Log::AUTO);
      vx::service::log_t service(config);
      service.reload();
      print(cf_log_installed() ? "installed\n" : "buffering\n");
      cf_log_write(2, "after");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The order shows that the early line is replayed inside reload(), before "installed" is
    // printed. Levels are translated on the way: Info, 1 in the library, becomes syslog priority
    // 6, and Notice, 2, becomes 5.
    EXPECT_EQ(r.out, "openlog (null) " + std::to_string(LOG_PID) + " " + std::to_string(LOG_DAEMON) +
                         "\nsyslog 6 early\ninstalled\nsyslog 5 after\ncloselog\n")
        << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(log_service, auto_keeps_an_installed_log)
{
  if (ran_alone()) return;
  child_result_t r = run_in_child([&] {
    prepare_child();
    zt::VexaDConfig config = stderr_config(zt::LOG_LEVEL_DEBUG);
    vx::service::log_t service(config);
    service.reload();
    cf_log_write(2, "one");
    // Only the choice of log is left alone under AUTO. The new threshold still applies, and "two"
    // at level 3 just passes it on the standard error installed before.
    config.mutable_actual_log()->set_type(zt::Log::AUTO);
    config.set_log_level(zt::LOG_LEVEL_WARNING);
    service.reload();
    cf_log_write(3, "two");
    print(std::to_string(vx::util::log_threshold) + "\n");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(r.err, "Notice: one\nWarning: two\n");
}

TEST(log_service, ssh_switches_follow_debug_ssh)
{
  if (ran_alone()) return;
  // One reload; a case is a sequence of them, because the outcome depends on what was switched on
  // earlier and not just on the last step.
  struct step_t {
    bool debug_ssh;
    zt::LogLevel level;
  };
  struct case_t {
    const char* name;
    std::vector<step_t> steps;
    const char* logged;
  };
  // Switching on adds the "SSH: " prefix and lets all seven messages through. Switching off
  // removes the prefix and takes Kex back to level 1, so k2 disappears, but the other categories
  // stay as they were: "off at debug" logs k1 alone, while "on then off" also logs the IO,
  // transport, authentication and channel lines. The messages arrive as Debug lines, so at Info or
  // Notice nothing is written.
  const case_t cases[] = {
      {"on at debug",
       {{true, zt::LOG_LEVEL_DEBUG}},
       "Debug: SSH: OpenSSL initialized\nDebug: SSH: IO: i1\nDebug: SSH: Transport: t3\n"
       "Debug: SSH: Kex: k1\nDebug: SSH: Kex: k2\nDebug: SSH: Auth (client): a3\nDebug: SSH: Channel (1, 2): c3\n"},
      {"on at info", {{true, zt::LOG_LEVEL_INFO}}, ""},
      {"off at debug", {{false, zt::LOG_LEVEL_DEBUG}}, "Debug: Kex: k1\n"},
      {"off at info", {{false, zt::LOG_LEVEL_INFO}}, ""},
      {"on then off",
       {{true, zt::LOG_LEVEL_DEBUG}, {false, zt::LOG_LEVEL_DEBUG}},
       "Debug: OpenSSL initialized\nDebug: IO: i1\nDebug: Transport: t3\nDebug: Kex: k1\n"
       "Debug: Auth (client): a3\nDebug: Channel (1, 2): c3\n"},
      {"on then off at notice", {{true, zt::LOG_LEVEL_DEBUG}, {false, zt::LOG_LEVEL_NOTICE}}, ""},
      {"off then on",
       {{false, zt::LOG_LEVEL_DEBUG}, {true, zt::LOG_LEVEL_DEBUG}},
       "Debug: SSH: OpenSSL initialized\nDebug: SSH: IO: i1\nDebug: SSH: Transport: t3\n"
       "Debug: SSH: Kex: k1\nDebug: SSH: Kex: k2\nDebug: SSH: Auth (client): a3\nDebug: SSH: Channel (1, 2): c3\n"},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] {
      prepare_child();
      zt::VexaDConfig config;
      vx::service::log_t service(config);
      for (const step_t& step : c.steps) {
        // Assigned into the object the service was built on; a new configuration object would go
        // unnoticed by reload().
        config = stderr_config(step.level, step.debug_ssh);
        service.reload();
      }
      zt::ssh::log(zt::ssh::log_general, 1, "OpenSSL initialized");
      zt::ssh::log(zt::ssh::log_io, 1, "IO: i1");
      zt::ssh::log(zt::ssh::log_packet, 3, "Transport: t3");
      zt::ssh::log(zt::ssh::log_kex, 1, "Kex: k1");
      // Differs from the line before only in its level, 2 instead of 1, which is how the table
      // tells full Kex output from the reduced one.
      zt::ssh::log(zt::ssh::log_kex, 2, "Kex: k2");
      zt::ssh::log(zt::ssh::log_auth, 3, "Auth (client): a3");
      // The arguments after the level are joined into one text, here "Channel (1, 2): c3".
      zt::ssh::log(zt::ssh::log_channel, 3, "Channel (", 1, ", ", 2, "): c3");
    });
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.logged) << c.name;
  }
}

TEST(log_service, destruction_leaves_log_and_ssh_switches)
{
  if (ran_alone()) return;
  child_result_t r = run_in_child([&] {
    prepare_child();
    zt::VexaDConfig config = stderr_config(zt::LOG_LEVEL_DEBUG, true);
    {
      // The inner scope ends the service before anything is logged, while the configuration it
      // refers to lives on.
      vx::service::log_t service(config);
      service.reload();
    }
    cf_log_write(1, "after the service");
    zt::ssh::log(zt::ssh::log_connection, 3, "Connection: c");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The Info line proves that the log is still installed, and the prefixed level 3 line that the
  // SSH switches are still on.
  EXPECT_EQ(r.err, "Info: after the service\nDebug: SSH: Connection: c\n");
}

}  // namespace
