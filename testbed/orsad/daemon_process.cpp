/*
 * Starts one child with fork and execve, hands it a chosen environment and descriptors, and later
 * signals, reaps and describes it. The argument and environment arrays are built before the fork,
 * so that the child need not allocate. poll() stores the status once the child has ended; from
 * then on signal() and the destructor leave the process number alone, since the system may give it
 * to another process.
 */
#include "orsad/daemon_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cf/error.hpp"

extern char** environ;

namespace vx::testbed {

namespace {

// The signals whose handlers or disposition the supervisor changes; the child
// gets the defaults back before it runs the daemon.
constexpr int supervisor_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE};

std::vector<std::string> daemon_environment(const std::string& monitor_value, int log_pipe_fd)
{
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Values the supervisor itself inherited are dropped, or the daemon could find a name twice or
    // a descriptor not meant for it.
    if (text.starts_with("COM_ZELTA_MONITOR=") || text.starts_with("COM_ZELTA_ADD_LOG_PIPE=")) continue;
    env.emplace_back(text);
  }
  env.push_back("COM_ZELTA_MONITOR=" + monitor_value);
  if (log_pipe_fd >= 0) env.push_back("COM_ZELTA_ADD_LOG_PIPE=" + std::to_string(log_pipe_fd));
  return env;
}

// The pointers lead into the strings, so `texts` must stay alive and unchanged until execve. The
// null ends the array.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Between fork and exec: only async-signal-safe calls.
void close_all_but(const int* keep_begin, const int* keep_end, long open_max)
{
  // The descriptors to keep must be sorted. With 5 and 12, this closes 3 to 4, then 6 to 11, then
  // 13 and up.
  unsigned int from = 3;
  for (const int* keep = keep_begin; keep != keep_end; ++keep) {
    // Passes over -1, which means no log pipe, the standard descriptors and repeats.
    if (*keep < static_cast<int>(from)) continue;
    if (static_cast<unsigned int>(*keep) > from && ::close_range(from, *keep - 1, 0) != 0) {
      // Closes one by one where close_range fails, as on a kernel without it.
      for (int fd = from; fd < *keep; ++fd) ::close(fd);
    }
    from = *keep + 1;
  }
  if (::close_range(from, ~0U, 0) != 0) {
    for (long fd = from; fd < open_max; ++fd) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void fail_in_child(const char* what)
{
  const char* reason = std::strerror(errno);
  const char* parts[] = {"orsad: cannot start the daemon: ", what, ": ", reason, "\n"};
  for (const char* part : parts) {
    if (::write(2, part, std::strlen(part)) < 0) break;
  }
  ::_exit(127);
}

}  // namespace

daemon_process_t::daemon_process_t(const daemon_launch_t& launch)
{
  const int monitor_target = launch.monitor_target >= 0 ? launch.monitor_target : launch.monitor_fd;
  int log_fd = launch.log_pipe_fd;
  // The log pipe must not sit where the monitor descriptor is to go.
  if (log_fd >= 0 && log_fd == monitor_target) {
    // The old number is still open, so the copy cannot land on it again. The environment below
    // names the copy.
    log_fd = ::fcntl(launch.log_pipe_fd, F_DUPFD_CLOEXEC, 10);
    if (log_fd < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  }

  std::vector<std::string> argv_texts{launch.file};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_texts =
      daemon_environment(launch.monitor_value.value_or(std::to_string(monitor_target)), log_fd);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  int keep[2] = {monitor_target, log_fd};
  std::sort(std::begin(keep), std::end(keep));
  // Bounds the one-by-one closing, which could take very long under a huge limit.
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  const pid_t parent = ::getpid();

  // Blocked across fork, so no signal reaches the child while it still runs
  // the supervisor's handlers.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &previous);
  pid_ = ::fork();
  if (pid_ == 0) {
    for (int number : supervisor_signals) ::signal(number, SIG_DFL);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child("prctl");
    // The death signal covers only a parent that dies after prctl; one that died before shows here
    // as a different parent.
    if (::getppid() != parent) ::_exit(127);
    if (monitor_target != launch.monitor_fd) {
      // dup2 leaves the new descriptor open across exec. On equal numbers it would change nothing,
      // so the other branch clears the flag itself.
      if (::dup2(launch.monitor_fd, monitor_target) < 0) fail_in_child("dup2");
    } else if (::fcntl(monitor_target, F_SETFD, 0) != 0) {
      fail_in_child("fcntl");
    }
    if (log_fd >= 0 && ::fcntl(log_fd, F_SETFD, 0) != 0) fail_in_child("fcntl");
    close_all_but(std::begin(keep), std::end(keep), open_max);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    fail_in_child(argv[0]);
  }
  // Saved because the calls before the throw may change errno.
  const int fork_errno = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  // Closes only the copy made above; the caller's descriptor stays the caller's.
  if (log_fd != launch.log_pipe_fd) ::close(log_fd);
  if (pid_ < 0) throw std::system_error(fork_errno, std::generic_category(), "fork");
}

daemon_process_t::~daemon_process_t()
{
  if (pid_ <= 0 || exited()) return;
  ::kill(pid_, SIGKILL);
  int ignored = 0;
  // Waits until the killed child is reaped, so no zombie remains; a signal only restarts the wait.
  while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
}

void daemon_process_t::signal(int number) const
{
  if (!exited()) ::kill(pid_, number);
}

void daemon_process_t::poll()
{
  if (exited()) return;
  int wstatus = 0;
  // Returns 0 while the child still runs.
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return;
  wait_status_ = wstatus;
  // A child killed by signal 9 gets 128 + 9 = 137.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string daemon_process_t::describe_status() const
{
  // Asks the raw status, because an exit with 137 and a death by signal 9 look the same in
  // status_.
  if (WIFSIGNALED(*wait_status_)) {
    const int number = WTERMSIG(*wait_status_);
    return "signal " + std::to_string(number) + " (" + ::strsignal(number) + ")";
  }
  const std::string number = std::to_string(*status_);
  const std::string name = cf_error_code_text(static_cast<zt::ErrorCode>(*status_));
  // A text equal to the number adds nothing, so it is left out.
  return "status " + number + (name == number ? "" : " (" + name + ")");
}

}  // namespace vx::testbed
