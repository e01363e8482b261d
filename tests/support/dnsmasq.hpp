#pragma once

#include <string>

#include <sys/types.h>

#include "temp_dir.hpp"

namespace vx::test {

// dnsmasq (Debian dnsmasq-base) serving the records of `records` (lines of
// its configuration: srv-host=, host-record=, cname= ...) and nothing else,
// on one address and port over UDP and TCP. Port 0 picks a free one. It dies
// with the test process, and the destructor stops it.
class dnsmasq_t {
public:
  explicit dnsmasq_t(const std::string& records, const std::string& address = "127.0.0.1",
                     unsigned short port = 0);
  ~dnsmasq_t();
  dnsmasq_t(const dnsmasq_t&) = delete;
  dnsmasq_t& operator=(const dnsmasq_t&) = delete;

  // On the same address and port; returns once it answers.
  void start();
  void stop();
  bool running() const { return pid_ > 0; }

  const std::string& address() const { return address_; }
  unsigned short port() const { return port_; }

  static bool available();

private:
  bool try_start();

  temp_dir_t dir_;
  std::string records_;
  std::string address_;
  unsigned short port_;
  bool pick_port_;
  pid_t pid_ = -1;
};

// Moves this process into a network namespace of its own with its loopback
// up, so that servers may take any loopback address and port 53 without
// touching the machine's network. Once per process; false when the system
// does not allow it.
bool enter_private_network();

}  // namespace vx::test
