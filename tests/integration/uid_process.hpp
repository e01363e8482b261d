#pragma once

// A local client of a uid of its own: a function run in a child process
// after it has taken the uid, which tells the test what happens one byte at
// a time and is told what to do the same way. The test process must run as
// root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <functional>

namespace vx::test {
// Inside the folder's one test binary these helpers stay private to each file
// that includes them.
namespace {

// A connection to the local socket at `path` (`flags` as socket(2) takes
// them beside the type); -1 when it cannot be made.
inline int connect_local(const std::string& path, int flags = 0)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class uid_process_t {
public:
  // Told when the child cannot take the uid, or when the body says so.
  static constexpr char failed_report = 'E';

  // The body gets the ends of the control pipe (read: a command a byte, the
  // end of the file once the test is done) and of the report pipe (write).
  // It must not return: it ends the child with _exit.
  using body_t = std::function<void(int control, int report)>;

  uid_process_t(uid_t uid, const body_t& body)
  {
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe2(report, O_NONBLOCK) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing else of the test's: the control pipes of the children made
      // before would otherwise stay open here, and those never see their end.
      std::vector<int> inherited;
      if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
          const int fd = std::atoi(entry->d_name);
          if (fd > 2 && fd != ::dirfd(fds) && fd != control[0] && fd != report[1]) inherited.push_back(fd);
        }
        ::closedir(fds);
      }
      for (const int fd : inherited) ::close(fd);
      if (::setresuid(uid, uid, uid) != 0) {
        static_cast<void>(::write(report[1], &failed_report, 1));
        ::_exit(1);
      }
      body(control[0], report[1]);
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
  }

  // Closing the control pipe tells the child to end.
  ~uid_process_t()
  {
    ::close(control_);
    ::close(report_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  uid_process_t(const uid_process_t&) = delete;
  uid_process_t& operator=(const uid_process_t&) = delete;

  void tell(char command) { static_cast<void>(::write(control_, &command, 1)); }

  // How often the child has told `report` so far (the pipe holds 64 KiB of
  // reports at most between two looks).
  std::size_t reported(char report)
  {
    char reports[256];
    ssize_t n;
    while ((n = ::read(report_, reports, sizeof reports)) > 0) {
      for (ssize_t i = 0; i < n; ++i) ++counts_[static_cast<unsigned char>(reports[i])];
    }
    return counts_[static_cast<unsigned char>(report)];
  }
  bool failed() { return reported(failed_report) != 0; }

private:
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::array<std::size_t, 256> counts_{};
};

}  // namespace
}  // namespace vx::test
