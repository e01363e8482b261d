#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace vx::bench {

// A program of the build in a process group of its own, its output in a
// file; killed with its group when it goes.
class child_t {
public:
  child_t(const std::vector<std::string>& args, const std::string& log)
  {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~child_t()
  {
    ::kill(-pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  child_t(const child_t&) = delete;
  child_t& operator=(const child_t&) = delete;

  // The first child of this process (the daemon under the stand-in OrsaD),
  // or -1.
  pid_t first_child() const
  {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
  }

private:
  pid_t pid_;
};

// Whether a program started listening at the unix socket `path` within 30 s.
inline bool wait_for_socket(const std::string& path)
{
  for (int i = 0; i < 300; ++i) {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket socket(io);
    boost::system::error_code ec;
    socket.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace vx::bench
