/*
 * Runs a real dnsmasq as a child process for tests that need a DNS server. The constructor calls
 * start(), which makes up to ten attempts; each writes the configuration, forks, and sends probe
 * queries until one is answered or the child exits. pid_ is positive only while there is a child
 * to stop, and stop() reaps it and resets pid_. A separate function moves the tests into their own
 * network namespace.
 */
#include "dnsmasq.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vx::test {

namespace {

constexpr const char* program = "/usr/sbin/dnsmasq";

// Port 0 in the bind lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before dnsmasq binds the port, so another process can take it in between; start() retries
// for that reason.
unsigned short free_port(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on " + address);
  }
  ::close(fd);
  return ntohs(at.sin_port);
}

// One question for a name nobody serves; any answer means the server is up.
bool answers(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // This 100 ms timeout also paces the loop in try_start(), which has no sleep of its own.
  timeval wait{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const unsigned char probe[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
  ::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  unsigned char reply[512];
  const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  // The reply must repeat the first two bytes of the probe. The length check comes first and also
  // covers a failed recv, which returns -1.
  return n >= 2 && reply[0] == 0x12 && reply[1] == 0x34;
}

}  // namespace

// Blocks until the server answers and throws if it never does. No child is left behind then, as
// each failed attempt has reaped its own.
dnsmasq_t::dnsmasq_t(const std::string& records, const std::string& address, unsigned short port)
    : records_(records), address_(address), port_(port), pick_port_(port == 0) {
  start();
}

dnsmasq_t::~dnsmasq_t() { stop(); }

bool dnsmasq_t::available() { return ::access(program, X_OK) == 0; }

void dnsmasq_t::start() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The first attempt keeps a port chosen earlier, so a start() after stop() comes back on the
    // same one. Only a retry picks anew, and never when the caller fixed the port.
    if (pick_port_ && attempt > 0) port_ = 0;
    if (port_ == 0) port_ = free_port(address_);
    if (try_start()) return;
  }
  throw std::runtime_error("dnsmasq did not start on " + address_);
}

bool dnsmasq_t::try_start() {
  const std::string conf = dir_.file("dnsmasq.conf");
  {
    // The inner scope closes the file before the fork, so dnsmasq reads it complete.
    std::ofstream out(conf);
    out << "port=" << port_ << "\nlisten-address=" << address_
        << "\nbind-interfaces\nno-resolv\nno-hosts\nlocal=/test/\n"
        << records_ << "\n";
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program, program, "-k", "-C", conf.c_str(), "--pid-file", "--log-facility=-",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // could not bind, for one
      pid_ = -1;
      return false;
    }
    if (answers(address_, port_)) return true;
  }
  // The child runs but did not answer in 20 seconds; it has to go before the next attempt
  // overwrites pid_.
  stop();
  return false;
}

// Does nothing without a child, so the destructor may follow an explicit stop(). Otherwise it
// waits until the process has ended.
void dnsmasq_t::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool enter_private_network() {
  // The static keeps the first result, failure included, so later calls do not unshare again.
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that IFF_UP is added to those already set.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }();
  return entered;
}

}  // namespace vx::test
