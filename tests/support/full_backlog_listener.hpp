#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vx::test {

// A local service that accepts nobody and whose backlog is full: a blocking
// connect to it waits until the listener goes, which would hold the whole
// event loop with it.
class full_backlog_listener_t {
public:
  explicit full_backlog_listener_t(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::length_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);

    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0 || ::bind(listener_, at, sizeof address) != 0 || ::listen(listener_, 0) != 0)
      fail("listener");
    // Whatever the backlog takes, fill it; a bounded number keeps a kernel
    // that queues without end from filling the descriptor table instead.
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) fail("filler");
      if (::connect(fd, at, sizeof address) != 0) {
        ::close(fd);
        break;
      }
      queued_.push_back(fd);
      if (queued_.size() >= 100) {
        close();
        throw std::runtime_error("the backlog does not fill up");
      }
    }
  }
  ~full_backlog_listener_t() { close(); }

  full_backlog_listener_t(const full_backlog_listener_t&) = delete;
  full_backlog_listener_t& operator=(const full_backlog_listener_t&) = delete;

private:
  void close() {
    for (int fd : queued_) ::close(fd);
    queued_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    close();
    throw std::system_error(error, std::generic_category(), what);
  }

  int listener_ = -1;
  std::vector<int> queued_;
};

}  // namespace vx::test
