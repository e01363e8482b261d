#pragma once

// The nodes of the FILE checks run as processes: a serving node (the daemon
// with its Pellow stand-in under the stand-in OrsaD) and a requesting node
// (the test peer, zelta-vexad-file-peer, which hands its files to the FILE
// uplink), with the stand-in FILE client and a folder of sample files.

#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"

namespace vx::test {
// Inside the folder's one test binary these helpers stay private to each file
// that includes them.
namespace {

inline std::string pellow_file() { return build_dir() + "/testbed/pellow/pellow"; }
inline std::string file_peer_file() { return build_dir() + "/testbed/file_peer/zelta-vexad-file-peer"; }
inline std::string file_client_file() { return build_dir() + "/testbed/file_client/file-client"; }

// One node: a daemon program under the stand-in OrsaD, with a Pellow
// stand-in of its own when it serves. `prefix` goes before every command
// line (to run the node in a network namespace).
class file_node_t {
public:
  struct options_t {
    std::string daemon = daemon_file();
    bool pellow = false;
    std::string config{};  // appended to the base configuration; @DIR@ is the node's folder
    std::vector<std::string> daemon_args{};
    std::vector<std::string> prefix{};
  };

  explicit file_node_t(options_t options) : options_(std::move(options)) { start(); }

  // After a kill: the same node again, in the same folder.
  void start()
  {
    std::vector<std::string> orsad = options_.prefix;
    orsad.insert(orsad.end(), {orsad_file(), "--daemon", options_.daemon, "--config", config_path()});
    if (options_.pellow) {
      if (!pellow_) {
        std::vector<std::string> pellow = options_.prefix;
        pellow.insert(pellow.end(), {pellow_file(), "--socket", pellow_socket()});
        pellow_ = std::make_unique<process_t>(pellow);
        if (!pellow_->wait_for_out("pellow: listening at "))
          throw std::runtime_error("the Pellow stand-in did not start: " + pellow_->out() + pellow_->err());
      }
      orsad.insert(orsad.end(), {"--pellow-socket", pellow_socket()});
    }
    if (!options_.daemon_args.empty()) {
      orsad.push_back("--");
      orsad.insert(orsad.end(), options_.daemon_args.begin(), options_.daemon_args.end());
    }
    // The socket file of the node before stays behind its killed daemon.
    ::unlink(socket_path().c_str());
    write_config(options_.config);
    node_ = std::make_unique<process_t>(orsad);
  }

  // Replaces the configuration the stand-in serves next.
  void write_config(const std::string& extra, bool file_channel = true)
  {
    options_.config = extra;
    const std::string channel = file_channel ? "file_channel: true\n" : "file_channel: false\n";
    const std::string group = "trusted_group: \"" + own_group() + "\"\n";
    dir_.write("node.conf", replace_all(base_config + channel + group + extra, "@DIR@", dir_.path()));
  }

  // The daemon reads its configuration again.
  void reload()
  {
    const pid_t pid = daemon_pid();
    if (pid > 0) ::kill(pid, SIGHUP);
  }

  process_t& process() { return *node_; }
  process_t* pellow() { return pellow_.get(); }
  bool wait_for(const std::string& text, std::size_t times = 1) { return node_->wait_for_err(text, times); }
  std::string transcript() const
  {
    return node_->out() + node_->err() + (pellow_ ? pellow_->out() + pellow_->err() : std::string());
  }
  std::string dir() const { return dir_.path(); }
  std::string socket_path() const { return dir_.path() + "/file.sock"; }
  std::string pellow_socket() const { return dir_.path() + "/pellow.sock"; }
  std::string config_path() const { return dir_.path() + "/node.conf"; }

  pid_t daemon_pid()
  {
    const std::string marker = "orsad: started " + options_.daemon + ", pid ";
    if (!node_->wait_for_out(marker)) return -1;
    const auto at = node_->out().find(marker) + marker.size();
    if (!node_->wait_until([&] { return node_->out().find('\n', at) != std::string::npos; })) return -1;
    return static_cast<pid_t>(std::strtol(node_->out().c_str() + at, nullptr, 10));
  }

  // SIGTERM and the daemon's own status.
  std::optional<int> stop()
  {
    node_->signal(SIGTERM);
    return node_->wait_exit();
  }

private:
  options_t options_;
  temp_dir_t dir_;
  std::unique_ptr<process_t> pellow_;
  std::unique_ptr<process_t> node_;
};

// The serving node's listen address and its host key.
inline std::string serving_config(const std::string& address, unsigned short port)
{
  return "rsa_key_path: \"" + pki_dir() + "/rsa.key\"\nlisten_address { socket { address: \"" + address +
         "\" port: " + std::to_string(port) + " } }\n";
}

// The stand-in FILE client run once over `files`: its exit status and output.
struct client_run_t {
  std::optional<int> status;
  std::string out;
  std::string err;
};

inline client_run_t run_file_client(const std::string& socket, const std::vector<std::string>& files,
                                    const std::vector<std::string>& options = {})
{
  std::vector<std::string> argv = {file_client_file(), "--socket", socket};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), files.begin(), files.end());
  process_t client(argv);
  client_run_t run;
  run.status = client.wait_exit();
  run.out = client.out();
  run.err = client.err();
  return run;
}

}  // namespace
}  // namespace vx::test
