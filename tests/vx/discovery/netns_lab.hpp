#pragma once

// Network namespaces that one test makes for itself, so that real broadcasts
// and multicasts never reach the machine's own network. Each name holds the
// process id; the namespaces go when the lab goes, when the process is
// stopped by a signal, and, should the process die unannounced, at the next
// lab's start, which removes those of dead processes.

#include <string>
#include <vector>

namespace vx::discovery::test {

class netns_lab_t {
public:
  // Whether namespaces can be made here (root and ip(8)); `why` says why not.
  static bool available(std::string& why);

  // Makes one namespace per short name; throws when one cannot be made
  // (those already made are removed).
  explicit netns_lab_t(const std::vector<std::string>& names);
  ~netns_lab_t();
  netns_lab_t(const netns_lab_t&) = delete;
  netns_lab_t& operator=(const netns_lab_t&) = delete;

  // The full name of a short one.
  std::string name(const std::string& short_name) const;

  // Runs a shell command inside the namespace; throws when it fails.
  void run(const std::string& short_name, const std::string& command) const;

  // A veth pair made inside namespace `a`, its peer moved into `b`; both
  // ends are left down and without any automatic IPv6 link-local address.
  void join(const std::string& a, const std::string& a_interface, const std::string& b,
            const std::string& b_interface) const;

  // Waits until an interface that is up (both ends, for a veth) can carry
  // IPv6 multicast; throws after ten seconds.
  void wait_ready(const std::string& short_name, const std::string& interface) const;

  // The calling thread works in the namespace until the guard goes; sockets
  // made meanwhile stay in it for good.
  class enter_t {
  public:
    enter_t(const netns_lab_t& lab, const std::string& short_name);
    ~enter_t();
    enter_t(const enter_t&) = delete;
    enter_t& operator=(const enter_t&) = delete;

  private:
    int home_;
  };

private:
  void remove_all() noexcept;

  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace vx::discovery::test
