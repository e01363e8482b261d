#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vx::testbed {

// How to start the daemon: its file, its arguments after argv[0], and the
// descriptors it inherits.
struct daemon_launch_t {
  std::string file;
  std::vector<std::string> args;
  // The daemon's end of the OrsaD socket, in this process.
  int monitor_fd = -1;
  // The number the daemon finds it under; -1 keeps monitor_fd's own.
  int monitor_target = -1;
  // What COM_ZELTA_MONITOR says; empty optional: the target number.
  std::optional<std::string> monitor_value;
  // Write end of the log pipe, or -1 for none (COM_ZELTA_ADD_LOG_PIPE unset).
  int log_pipe_fd = -1;
};

// The daemon as a child process. It runs in a process group of its own, so a
// Ctrl-C at the terminal reaches only the supervisor, which decides what the
// daemon gets; it inherits only standard input, output and error and the
// descriptors it is given; and it is killed should the supervisor die first.
class daemon_process_t {
public:
  // Throws std::system_error when the process cannot be created. A file that
  // cannot be run ends the child with status 127 and a line on stderr.
  explicit daemon_process_t(const daemon_launch_t& launch);
  // Kills and reaps a child that is still running.
  ~daemon_process_t();

  daemon_process_t(const daemon_process_t&) = delete;
  daemon_process_t& operator=(const daemon_process_t&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int number) const;

  // Reaps the child if it has ended; then exited() holds.
  void poll();
  bool exited() const { return status_.has_value(); }
  // Exit status, or 128 + the signal that killed it. Only once exited().
  int status() const { return *status_; }
  // "status 107 (Process terminated by signal)" or "signal 9 (Killed)".
  std::string describe_status() const;

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> wait_status_;
};

}  // namespace vx::testbed
