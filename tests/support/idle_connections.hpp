#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vx::test {

// TCP connections to a loopback port, each from a chosen loopback address,
// that never send anything: what a flood of unfinished handshakes looks like.
// They stay open until close_all() or destruction.
class idle_connections_t {
public:
  idle_connections_t() = default;
  idle_connections_t(const std::string& source, unsigned short port, int count) { open(source, port, count); }
  ~idle_connections_t() { close_all(); }
  idle_connections_t(const idle_connections_t&) = delete;
  idle_connections_t& operator=(const idle_connections_t&) = delete;

  // `count` more non-blocking connects from `source` to 127.0.0.1:`port`.
  void open(const std::string& source, unsigned short port, int count)
  {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
      fds_.push_back(fd);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        throw std::system_error(errno, std::generic_category(), "bind to " + source);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void close_all()
  {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::size_t size() const { return fds_.size(); }

  // How many the listener has closed (end of file or reset) by now.
  std::size_t closed_by_peer() const
  {
    std::size_t closed = 0;
    for (int fd : fds_) {
      if (is_closed_by_peer(fd)) ++closed;
    }
    return closed;
  }

  // How many the listener has answered by now: sent something (an SSH
  // server its version line), closed, or both.
  std::size_t answered() const
  {
    std::size_t answered = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && p.revents != 0) ++answered;
    }
    return answered;
  }

  // Connects again from `source` in place of each the listener has closed,
  // as a flood that keeps its connections up does; how many.
  std::size_t replace_closed(const std::string& source, unsigned short port)
  {
    std::vector<int> open;
    for (int fd : fds_) {
      if (is_closed_by_peer(fd))
        ::close(fd);
      else
        open.push_back(fd);
    }
    const std::size_t closed = fds_.size() - open.size();
    fds_ = std::move(open);
    this->open(source, port, static_cast<int>(closed));
    return closed;
  }

private:
  static bool is_closed_by_peer(int fd)
  {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  std::vector<int> fds_;
};

}  // namespace vx::test
