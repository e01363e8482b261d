#pragma once

// A port for a test's own listener, drawn where nothing else of the machine
// draws: below the range the kernel takes the source ports of outgoing
// connections from (the port that binding port 0 yields lies in that range,
// and any of the connections that tests running beside this one make may
// take it before the listener binds it), and at random, so that two tests
// seldom draw the same one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>

namespace vx::test {

// The kernel's range of source ports, as /proc gives it.
inline std::pair<unsigned, unsigned> ephemeral_ports()
{
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768, high = 60999;
  range >> low >> high;
  return {low, high};
}

// Whether a socket of `type` could bind `port` on every address now. A TCP
// port held only by connections in TIME_WAIT counts as free, as it does for
// a listener (which sets SO_REUSEADDR).
inline bool port_is_free(unsigned short port, int type)
{
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A port of `type` that nothing holds now, outside the source ports.
inline unsigned short unused_port(int type = SOCK_STREAM)
{
  static thread_local std::mt19937 draw{std::random_device{}()};
  const auto [low, high] = ephemeral_ports();
  // Below the range when it leaves room there (Linux's default starts at
  // 32768), above it otherwise, anywhere when it takes nearly all.
  unsigned first = 10000, last = low - 1;
  if (low <= first + 1000) first = high + 1, last = 65535;
  if (first + 1000 > last) first = 1024, last = 65535;
  std::uniform_int_distribution<unsigned> pick(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<unsigned short>(pick(draw));
    if (port_is_free(port, type)) return port;
  }
  std::abort();
}

}  // namespace vx::test
