/*
 * Follows the cf_log functions through their states: lines are buffered until a log is installed,
 * then go straight to that log, and at exit whatever is still buffered goes to standard error.
 * This state belongs to the process and part of it shows only at exit, so its tests run their
 * steps in a child and compare what the child printed. The tests at the end call cf_write_all on
 * pipes and on descriptors that fail.
 */
#include "cf/log.hpp"

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cf/file_log.hpp"
#include "cf/capture_log.hpp"
#include "cf/child_process.hpp"

namespace {

TEST(log, level_names) {
  struct case_t {
    int level;
    const char* name;
  };
  // Numbers just outside 0 to 4 on either side, and one far off, get the fallback name.
  for (const case_t& c : {case_t{0, "Debug"}, {1, "Info"}, {2, "Notice"}, {3, "Warning"}, {4, "Error"},
                          {-1, "Unknown"}, {5, "Unknown"}, {100, "Unknown"}})
    EXPECT_STREQ(cf_level_name(c.level), c.name) << c.level;
}

TEST(log, buffered_lines_are_replayed_at_or_above_the_threshold) {
  struct case_t {
    int threshold;
    const char* replayed;
  };
  // The digit in front of each text is its level. Level 9 has no name but still counts as higher
  // than 4, so only a threshold above 9 drops it.
  const case_t cases[] = {
      {0, "0 d\n1 i\n2 n\n3 w\n4 e\n9 u\n"},
      {2, "2 n\n3 w\n4 e\n9 u\n"},
      {4, "4 e\n9 u\n"},
      {10, ""},
  };
  for (const case_t& c : cases) {
    // A child for each case, since an installed log stays installed and the next case has to begin
    // with an empty buffer.
    child_result_t r = run_in_child([&] {
      cf_log_threshold = c.threshold;
      for (auto [level, text] : {std::pair{0, "d"}, {1, "i"}, {2, "n"}, {3, "w"}, {4, "e"}, {9, "u"}})
        cf_log_write(level, text);
      print(cf_log_installed() ? "installed\n" : "buffering\n");
      std::vector<std::string> first, second, hook;
      cf_log_install(std::make_shared<capture_log_t>(first, [&](const std::string& s) { hook.push_back(s); }));
      // The buffer is empty afterwards: a second log gets nothing replayed.
      cf_log_install(std::make_shared<capture_log_t>(second));
      print(joined(first) + "--\n" + joined(hook) + "--\n" + joined(second));
    });
    std::string hook_lines;
    // Builds the hook's text from the replayed lines. For "2 n\n", *p - '0' is 2, p + 2 skips the
    // digit and the space, and the result is "Notice: n\n". This works only for levels of one
    // digit.
    for (const char* p = c.replayed; *p != '\0';) {
      const char* end = std::strchr(p, '\n');
      int level = *p - '0';
      hook_lines += std::string(cf_level_name(level)) + ": " + std::string(p + 2, end) + "\n";
      p = end + 1;
    }
    EXPECT_EQ(r.status, 0);
    // The log is opened before the first replayed line reaches it. The hook sees the lines but not
    // the opening.
    EXPECT_EQ(r.out, "buffering\nopen\n" + std::string(c.replayed) + "--\n" + hook_lines + "--\nopen\n")
        << "threshold " << c.threshold;
    EXPECT_EQ(r.err, "");
  }
}

TEST(log, installed_log_gets_every_line_without_threshold_and_its_hook_a_copy) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> lines, hook;
    cf_log_install(std::make_shared<capture_log_t>(lines, [&](const std::string& s) { hook.push_back(s); }));
    // With a log installed the threshold no longer filters in cf_log_write: level 0 arrives
    // although the threshold is 4.
    cf_log_threshold = 4;
    cf_log_write(0, "low");
    cf_log_write(4, "high");
    print(joined(lines) + joined(hook));
  });
  EXPECT_EQ(r.out, "open\n0 low\n4 high\nDebug: low\nError: high\n");
}

TEST(log, second_installation_replaces_the_first_and_closes_its_file) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> second;
    int fd = ::open("/dev/null", O_WRONLY);
    // No pointer to this log is kept here, so its replacement by the next installation is what
    // destroys it and closes fd.
    cf_log_install(std::make_shared<cf_file_log_t>(fd, true, nullptr, nullptr));
    cf_log_install(std::make_shared<capture_log_t>(second));
    // F_GETFD fails with EBADF only when the number is not an open descriptor. The check comes
    // right after the replacement, before another open could reuse the number.
    print(::fcntl(fd, F_GETFD) == -1 && errno == EBADF ? "closed\n" : "open\n");
    cf_log_write(3, "after");
    print(joined(second));
  });
  EXPECT_EQ(r.out, "closed\nopen\n3 after\n");
}

TEST(log, failing_open_keeps_the_state_and_the_buffer) {
  struct failing_log_t : capture_log_t {
    using capture_log_t::capture_log_t;
    // Makes the installation fail at its opening step. The exception has to reach the caller, with
    // the earlier state and the buffered line unchanged.
    void open() override { throw std::runtime_error("no"); }
  };
  child_result_t r = run_in_child([] {
    std::vector<std::string> failed, good;
    cf_log_write(2, "kept");
    try {
      cf_log_install(std::make_shared<failing_log_t>(failed));
    } catch (const std::runtime_error& e) {
      print(std::string("raised ") + e.what() + "\n");
    }
    print(cf_log_installed() ? "installed\n" : "buffering\n");
    cf_log_install(std::make_shared<capture_log_t>(good));
    // `failed` adds nothing to the output: its open threw and no line was replayed to it. The kept
    // line appears once, in the log installed afterwards.
    print(joined(failed) + joined(good));
  });
  EXPECT_EQ(r.out, "raised no\nbuffering\nopen\n2 kept\n");
}

TEST(log, exit_flushes_lines_still_buffered) {
  struct case_t {
    int threshold;
    const char* err;
  };
  // The "Flushing log..." line is itself a debug line, so it appears at threshold 0 or below and
  // is missing at 1, where the buffered lines that pass still come out.
  const case_t cases[] = {
      {0, "Debug: Flushing log...\nDebug: d\nNotice: n\nError: e\n"},
      {-3, "Debug: Flushing log...\nDebug: d\nNotice: n\nError: e\n"},
      {1, "Notice: n\nError: e\n"},
      {4, "Error: e\n"},
      {5, ""},
  };
  for (const case_t& c : cases) {
    // No log is installed here, so the three lines are still in the buffer when the child exits.
    child_result_t r = run_in_child([&] {
      cf_log_threshold = c.threshold;
      cf_log_write(0, "d");
      cf_log_write(2, "n");
      cf_log_write(4, "e");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err) << "threshold " << c.threshold;
  }
}

TEST(log, no_flush_line_when_nothing_is_buffered) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> lines;
    cf_log_write(1, "replayed");
    // The installation takes the only line out of the buffer, so exit finds nothing to flush and
    // does not announce a flush either.
    cf_log_install(std::make_shared<capture_log_t>(lines));
  });
  EXPECT_EQ(r.err, "");
}

// A log whose destructor logs: it runs when exit releases the installed log,
// so its lines are written in the final state.
struct logs_when_released_t : capture_log_t {
  using capture_log_t::capture_log_t;
  ~logs_when_released_t() override {
    for (int level = 0; level <= 5; ++level) cf_log_write(level, "late " + std::to_string(level));
    cf_log_write_child("kid", 9, "gone");
    cf_log_out_of_memory();
  }
};

TEST(log, after_exit_lines_go_to_standard_error_by_threshold) {
  struct case_t {
    int threshold;
    const char* err;
  };
  // A child's line counts as an error, level 4, so threshold 5 drops it. The out-of-memory notice
  // appears at both thresholds because it is not filtered.
  const case_t cases[] = {
      {2, "Notice: late 2\nWarning: late 3\nError: late 4\nUnknown: late 5\nError: kid-9: gone\n"
          "Error: Not enough memory\n"},
      {5, "Unknown: late 5\nError: Not enough memory\n"},
  };
  for (const case_t& c : cases) {
    child_result_t r = run_in_child([&] {
      // Static because the log refers to it and lives on after this lambda has returned, until
      // exit releases it.
      static std::vector<std::string> lines;
      cf_log_install(std::make_shared<logs_when_released_t>(lines));
      cf_log_threshold = c.threshold;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err) << "threshold " << c.threshold;
  }
}

TEST(log, child_lines) {
  child_result_t r = run_in_child([] {
    std::vector<std::string> lines, hook, child_hook;
    // With no log yet, the child's line is buffered as ordinary text of level 4, "scan-12:
    // buffered". On replay it therefore reaches the ordinary hook. The line written after the
    // installation arrives as a child line and goes to the child hook only.
    cf_log_write_child("scan", 12, "buffered");
    cf_log_install(std::make_shared<capture_log_t>(
        lines, [&](const std::string& s) { hook.push_back(s); },
        [&](const std::string& s) { child_hook.push_back(s); }));
    cf_log_write_child("scan", 13, "direct");
    print(joined(lines) + "--\n" + joined(hook) + "--\n" + joined(child_hook));
  });
  EXPECT_EQ(r.out, "open\n4 scan-12: buffered\nchild scan 13 direct\n--\nError: scan-12: buffered\n--\n[scan-13] direct\n");
}

TEST(log, out_of_memory_notice) {
  child_result_t r = run_in_child([] {
    // Without a log the notice goes to standard error at once and is not buffered, so the log
    // installed next gets only the second one.
    cf_log_out_of_memory();
    std::vector<std::string> lines;
    cf_log_install(std::make_shared<capture_log_t>(lines));
    cf_log_out_of_memory();
    print(joined(lines));
  });
  EXPECT_EQ(r.err, "Error: Not enough memory\n");
  EXPECT_EQ(r.out, "open\nout of memory\n");
}

// Interrupts a writer blocked on a full pipe every millisecond while a slow
// reader drains it: every byte must arrive once and in order.
TEST(log, write_all_survives_interrupted_and_partial_writes) {
  // 4 MiB is far more than a pipe holds, so the writer has to block again and again.
  constexpr std::size_t size = 4 << 20;
  std::string data(size, '\0');
  // i * 7 alone would repeat every 256 bytes. The i / 251 term stretches the period to 251 * 256 =
  // 64256 bytes, so blocks of 4096 or 65536 bytes that change places still show.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked before the SIGALRM handler is installed, so the reader's own alarm keeps its default
  // action and ends it after 20 seconds if the data stops coming. The reader also closes its copy
  // of the write end, without which read would never report the end.
  pid_t reader = ::fork();
  if (reader == 0) {
    ::close(fds[1]);
    ::alarm(20);
    std::string got;
    char block[1000];
    ::usleep(20000);
    for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) != 0;) {
      // A failed read is simply tried again; only 0, the end of the data, leaves the loop.
      if (n < 0) continue;
      got.append(block, static_cast<std::size_t>(n));
    }
    ::_exit(got == data ? 0 : 1);
  }
  ::close(fds[0]);

  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR or short
  struct sigaction previous {};
  ::sigaction(SIGALRM, &action, &previous);
  // Interval and first expiry are both 1000 microseconds, one signal per millisecond.
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);

  cf_write_all(fds[1], data.data(), data.size());

  // The timer stops before the old handler returns. In the other order a late SIGALRM could meet
  // the default action and end the test process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(reader, &status, 0);
  // The reader exits with 0 only if it got exactly the data sent. If its alarm ended it, WIFEXITED
  // is false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(log, write_all_ignores_a_failing_descriptor) {
  // Write fails at once with EBADF here. Coming back at all is what is tested: a loop that retried
  // every error would never end.
  cf_write_all(-1, "x", 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While it
  // is ignored, the write fails with EPIPE instead.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  cf_write_all(fds[1], "x", 1);
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
