/*
 * Builds throwaway network namespaces by running ip(8) through the shell and removes them again on
 * every path it can catch. The constructor installs signal handlers, sweeps up after dead
 * processes and then creates the namespaces, entering each path in a fixed table that the signal
 * handler reads. Normal removal goes through remove_all(), which the destructor and a failing
 * constructor share. The nested guard moves the calling thread into a namespace and back by means
 * of setns.
 */
#include "vx/discovery/netns_lab.hpp"  // tests/vx/discovery

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vx::discovery::test {
namespace {

const std::string run_dir = "/run/netns/";
const std::string family = "vxdisc-";

// What `ip netns delete` does, in calls a signal handler may make.
void unmount_and_unlink(const char* path) noexcept {
  ::umount2(path, MNT_DETACH);
  ::unlink(path);
}

// The namespaces alive in this process, for the signal handler.
constexpr std::size_t slots = 16;
// Fixed arrays, because a signal handler may neither allocate nor take a lock. A slot's text
// counts only while its in_use flag is set.
std::array<std::array<char, 128>, slots> registered{};
std::array<std::atomic<bool>, slots> in_use{};

void on_fatal_signal(int signal) {
  for (std::size_t i = 0; i < slots; ++i)
    if (in_use[i].load()) unmount_and_unlink(registered[i].data());
  // With the default action restored, raising the signal again ends the process as that signal
  // would have, so the parent sees the true cause.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_handlers() {
  // The static local makes the handlers go in once per process, however many labs are made.
  static const bool installed = [] {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) std::signal(signal, on_fatal_signal);
    return true;
  }();
  static_cast<void>(installed);
}

void register_path(const std::string& path) {
  for (std::size_t i = 0; i < slots; ++i) {
    if (in_use[i].load()) continue;
    std::snprintf(registered[i].data(), registered[i].size(), "%s", path.c_str());
    // Set after the path is written, so a handler that interrupts this function never reads a
    // half-written slot.
    in_use[i].store(true);
    return;
  }
  throw std::runtime_error("netns lab: too many namespaces");
}

void unregister_path(const std::string& path) {
  for (std::size_t i = 0; i < slots; ++i)
    if (in_use[i].load() && path == registered[i].data()) in_use[i].store(false);
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // Gives the command's exit code, or -1 when the shell could not be started or was ended by a
  // signal; callers treat anything but 0 as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces of labs whose process is gone.
void sweep_stale() {
  DIR* dir = ::opendir(run_dir.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(family, 0) != 0) continue;
    // Parsing stops at the first character that is no digit: "vxdisc-4242-1-a" gives 4242.
    const long pid = std::strtol(name.c_str() + family.size(), nullptr, 10);
    // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; EPERM would mean
    // it lives under another user. Testing for pid <= 0 first keeps kill from addressing a process
    // group.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      unmount_and_unlink((run_dir + name).c_str());
  }
  ::closedir(dir);
}

}  // namespace

bool netns_lab_t::available(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return false;
  }
  if (shell("ip netns list >/dev/null 2>&1") != 0) {
    why = "ip(8) with netns support is missing";
    return false;
  }
  return true;
}

netns_lab_t::netns_lab_t(const std::vector<std::string>& names) {
  static int serial = 0;
  // Process id and serial keep labs apart: the first lab of process 4242 gets "vxdisc-4242-1-",
  // and its namespace "a" becomes "vxdisc-4242-1-a".
  prefix_ = family + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-";
  install_handlers();
  sweep_stale();
  try {
    for (const auto& short_name : names) {
      const std::string full = name(short_name);
      // Registered before it is created, so that a signal arriving in between still finds the path
      // to remove.
      register_path(run_dir + full);
      if (shell("ip netns add '" + full + "'") != 0) {
        unregister_path(run_dir + full);
        throw std::runtime_error("netns lab: cannot add " + full);
      }
      // Recorded before the next command runs, so a failure to bring up lo still gets this
      // namespace deleted.
      made_.push_back(full);
      run(short_name, "ip link set lo up");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the cleanup has to
    // happen here.
    remove_all();
    throw;
  }
}

netns_lab_t::~netns_lab_t() { remove_all(); }

void netns_lab_t::remove_all() noexcept {
  for (const auto& full : made_) {
    // Unregistering comes after the removal, which keeps the signal handler responsible until the
    // namespace is gone.
    if (shell("ip netns delete '" + full + "' 2>/dev/null") != 0) unmount_and_unlink((run_dir + full).c_str());
    unregister_path(run_dir + full);
  }
  made_.clear();
}

std::string netns_lab_t::name(const std::string& short_name) const { return prefix_ + short_name; }

void netns_lab_t::run(const std::string& short_name, const std::string& command) const {
  // The command is wrapped in single quotes, so it must not contain one itself.
  const std::string line = "ip netns exec '" + name(short_name) + "' sh -c '" + command + "'";
  if (shell(line) != 0) throw std::runtime_error("netns lab: failed: " + line);
}

void netns_lab_t::join(const std::string& a, const std::string& a_interface, const std::string& b,
                       const std::string& b_interface) const {
  run(a, "ip link add " + a_interface + " type veth peer name " + b_interface + " netns " + name(b));
  run(a, "ip link set dev " + a_interface + " addrgenmode none");
  run(b, "ip link set dev " + b_interface + " addrgenmode none");
}

void netns_lab_t::wait_ready(const std::string& short_name, const std::string& interface) const {
  // The link's multicast route comes once the kernel has the link running.
  const std::string probe = "ip netns exec '" + name(short_name) + "' ip -6 route show table local dev " + interface +
                            " 2>/dev/null | grep -q ff00::/8";
  // A hundred tries with a pause of 100 ms make ten seconds, plus the time the probes take.
  for (int i = 0; i < 100; ++i) {
    if (shell(probe) == 0) return;
    ::usleep(100 * 1000);
  }
  throw std::runtime_error("netns lab: " + interface + " in " + name(short_name) + " never became ready");
}

netns_lab_t::enter_t::enter_t(const netns_lab_t& lab, const std::string& short_name)
    : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (home_ < 0) throw std::runtime_error("netns lab: cannot open the own namespace");
  const int target = ::open((run_dir + lab.name(short_name)).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // Saved at once, because the close calls below may overwrite errno before the message is
    // built.
    const int error = errno;
    if (target >= 0) ::close(target);
    ::close(home_);
    throw std::runtime_error("netns lab: cannot enter " + lab.name(short_name) + ": " + std::strerror(error));
  }
  ::close(target);
}

// Has to run on the thread that made the guard, since setns moves the calling thread alone.
netns_lab_t::enter_t::~enter_t() {
  // Staying in a lab namespace would send the rest of the process's traffic
  // there; better to stop.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

}  // namespace vx::discovery::test
