#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vx::test {

// Whether the tests run under the address sanitizer, whose allocator and
// stack traces change what the daemon's memory and time show.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

// Generous: the sanitizer builds start and stop slowly, and on a machine
// loaded with other tests a step that takes a second alone can take a
// minute. Waits end as soon as what they wait for is there.
inline constexpr std::chrono::seconds patience{90};
// For each step of the whole demo: three sanitized nodes, their stand-ins
// and clients, on a machine loaded with other tests.
inline constexpr std::chrono::minutes demo_patience{3};

inline std::string build_dir()
{
  const char* dir = std::getenv("VX_BUILD_DIR");
  return dir != nullptr ? dir : VX_DEFAULT_BUILD_DIR;
}

inline std::string source_dir()
{
  const char* dir = std::getenv("VX_SOURCE_DIR");
  return dir != nullptr ? dir : VX_DEFAULT_SOURCE_DIR;
}

inline std::string daemon_file() { return build_dir() + "/src/core/zelta-vexad"; }
inline std::string orsad_file() { return build_dir() + "/testbed/orsad/orsad"; }

// A program run in a process group of its own, its standard output and error
// collected through pipes while it runs. A process still running when the
// object goes is killed with its whole group.
class process_t {
public:
  // What each of a program's output pipes holds unread (the system's
  // default most for one pipe).
  static constexpr int pipe_room = 1 << 20;

  explicit process_t(const std::vector<std::string>& args, const std::string& cwd = "")
  {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    // Room for a burst of long log lines: a daemon that writes them faster
    // than a loaded test reads would stop in its write, its links unread
    // long enough to miss their peers' keep-alive.
    for (const int fd : {out[1], err[1]}) static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, pipe_room));
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    // Also from here, so that a signal to the group right after the start
    // cannot come before the child has made it.
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~process_t()
  {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  process_t(const process_t&) = delete;
  process_t& operator=(const process_t&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }
  // As a Ctrl-C at a terminal does it.
  void signal_group(int number) const { ::kill(-pid_, number); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects output until `done` holds; false when it still does not after
  // `timeout` or once both pipes have ended.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      read_some(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    return true;
  }

  bool wait_for_out(const std::string& text, std::size_t times = 1, std::chrono::milliseconds timeout = patience)
  {
    return wait_until([&] { return count(out_, text) >= times; }, timeout);
  }

  bool wait_for_err(const std::string& text, std::size_t times = 1)
  {
    return wait_until([&] { return count(err_, text) >= times; });
  }

  // The exit status (128 + the signal for a killed process) once the process
  // has ended and its output is complete; nothing after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = patience)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (out_fd_ >= 0 || err_fd_ >= 0)
        read_some(std::chrono::milliseconds(50));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the process wrote last; a descendant that still holds the
    // pipes is a failure of its own, seen by the caller, so do not wait long.
    wait_until([] { return false; }, std::chrono::seconds(2));
    return status_;
  }

  // Collects the output of every process in `processes` in one poll, so that
  // none blocks on a full pipe while the test waits on another; false when
  // `done` still does not hold after `timeout`.
  static bool wait_all(const std::vector<process_t*>& processes, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = patience)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      // Short turns: `done` may drive work of its own (an event loop it polls).
      const auto turn = std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 20);
      std::vector<pollfd> fds;
      std::vector<std::pair<int*, std::string*>> owners;
      for (auto* process : processes) {
        const std::pair<int*, std::string*> pipes[] = {{&process->out_fd_, &process->out_},
                                                       {&process->err_fd_, &process->err_}};
        for (const auto& [fd, into] : pipes) {
          if (*fd < 0) continue;
          fds.push_back({*fd, POLLIN, 0});
          owners.emplace_back(fd, into);
        }
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(turn));
        continue;
      }
      if (::poll(fds.data(), fds.size(), static_cast<int>(turn)) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) drain(fds[i], *owners[i].first, *owners[i].second);
    }
    return true;
  }

  static std::size_t count(const std::string& text, const std::string& what)
  {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

private:
  void read_some(std::chrono::milliseconds timeout)
  {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(timeout.count(), 100)));
    if (ready <= 0) return;
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
  }

  static void drain(const pollfd& p, int& fd, std::string& into)
  {
    if (fd < 0 || p.revents == 0) return;
    // Large reads: a chatty process's log comes in at the pace the test takes it.
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The times `what` occurs in a text that only grows (a process's output),
// looking only at what came since the last call: a wait on thousands of log
// lines does not read the whole log again after every read.
class occurrences_t {
public:
  explicit occurrences_t(std::string what) : what_(std::move(what)) {}

  std::size_t operator()(const std::string& text)
  {
    for (auto at = text.find(what_, from_); at != std::string::npos; at = text.find(what_, from_)) {
      ++count_;
      from_ = at + what_.size();
    }
    // A match may still end in what comes next.
    if (text.size() >= what_.size()) from_ = std::max(from_, text.size() - what_.size() + 1);
    return count_;
  }

private:
  std::string what_;
  std::size_t from_ = 0;
  std::size_t count_ = 0;
};

// Lines of `text`, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last 20,000 characters of a log: enough to show what a failure ended in.
inline std::string log_tail(const std::string& text)
{
  constexpr std::size_t shown = 20000;
  return text.substr(text.size() > shown ? text.size() - shown : 0);
}

// The last line of `text`, empty when there is none.
inline std::string last_line(const std::string& text)
{
  const auto lines = lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

// The numbers that follow `prefix` in `text`, in order.
inline std::vector<unsigned> numbers_after(const std::string& text, const std::string& prefix)
{
  std::vector<unsigned> numbers;
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    numbers.push_back(static_cast<unsigned>(std::strtoul(text.c_str() + at + prefix.size(), nullptr, 10)));
  return numbers;
}

// Descriptors the process holds now; -1 when it cannot be read.
inline int open_descriptors(pid_t pid)
{
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The processor time the process has used, user and system, in seconds;
// -1 when it cannot be read.
inline double cpu_seconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program's name, in parentheses, may hold spaces: count the fields
  // from its end. The state is the third; utime and stime the 14th and 15th.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time the process's main thread has run, in seconds, as the scheduler
// counts it in nanoseconds (cpu_seconds counts clock ticks of 10 ms); for a
// single-threaded daemon, the time its loop was busy. -1 when it cannot be
// read.
inline double run_seconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long nanoseconds = 0;
  if (!(in >> nanoseconds)) return -1;
  return static_cast<double>(nanoseconds) / 1e9;
}

// Whether a process with this id still exists (a zombie counts).
inline bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// A folder of its own under /tmp, removed with everything in it.
class temp_dir_t {
public:
  temp_dir_t()
  {
    char name[] = "/tmp/vx_integration_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  ~temp_dir_t() { static_cast<void>(std::system(("rm -rf '" + path_ + "'").c_str())); }

  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const std::string& path() const { return path_; }

  std::string write(const std::string& name, const std::string& content) const
  {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

private:
  std::string path_;
};

// What the stand-in OrsaD starts in place of the daemon so that it runs
// under hard and soft descriptor limits of `limit`, kept in `dir` (which
// others may then enter); empty without prlimit(1).
inline std::string low_limit_launcher(const temp_dir_t& dir, std::size_t limit)
{
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) return {};
  const std::string both = std::to_string(limit) + ":" + std::to_string(limit);
  const std::string launcher =
      dir.write("low-limit-vexad", "#!/bin/sh\nexec " + prlimit + " --nofile=" + both + " " + daemon_file() + " \"$@\"\n");
  if (::chmod(launcher.c_str(), 0755) != 0 || ::chmod(dir.path().c_str(), 0755) != 0) return {};
  return launcher;
}

}  // namespace vx::test
