#pragma once

#include <cstdint>

namespace zt::dns::client {

// What the client's transports and the query manager read; each transport
// keeps the copy it was made with. Time-outs are whole seconds.
struct settings_t {
  // Re-sends of a UDP query to one server after a time-out.
  std::uint64_t attempts = 3;
  std::uint64_t udp_timeout = 10;
  // For each read on a TCP connection: the length prefix, then the message.
  std::uint64_t tcp_timeout = 30;
  std::uint64_t tcp_connect_timeout = 30;
  // A TCP connection with nothing pending closes after this.
  std::uint64_t tcp_idle_timeout = 60;
  // UDP transports per address family, at least 1.
  std::uint64_t udp_sockets = 20;
  // TCP connections per address family above which one is evicted.
  std::uint64_t tcp_connections = 10;
  // Kept with the record; nothing in the client reads them.
  std::uint64_t counter_8 = 64;
  std::uint64_t counter_9 = 1;
  std::uint64_t counter_10 = 10;
  bool ipv4 = true;
  bool ipv6 = false;
  // A UDP reply with TC is asked again over TCP.
  bool tcp_on_truncation = true;
};

}  // namespace zt::dns::client
