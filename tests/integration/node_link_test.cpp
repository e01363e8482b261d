// Two daemons under stand-in OrsaDs link on loopback: the accepting node is
// zelta-vexad itself; the connecting node is testbed/dialer's
// zelta-vexad-dialer, the same daemon with a test-only service that links to
// the peer named by VX_TESTBED_DIAL and holds the link.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "support/idle_connections.hpp"
#include "support/test_pki.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

inline std::string dialer_file() { return build_dir() + "/testbed/dialer/zelta-vexad-dialer"; }

// Connections the kernel holds for the listener on `port` until the daemon
// accepts them; -1 when there is no such listener.
long accept_queue(unsigned short port)
{
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // A listener's receive queue is its accept queue.
    if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

std::string listen_at(const std::string& address, unsigned long port)
{
  return "listen_address { socket { address: \"" + address + "\" port: " + std::to_string(port) + " } }\n";
}

std::string rsa_keys() { return "rsa_key_path: \"" + pki("rsa.key") + "\"\n"; }

std::string gost_keys()
{
  return rsa_keys() + "gost_key_path: \"" + pki("gost-node.key") + "\"\ngost_certificate_path: \"" +
         pki("gost-node-chain.crt") + "\"\n";
}

std::string trusted_ca() { return "gost_ca_path: \"" + pki("gost-ca.crt") + "\"\n"; }

// One node: a daemon under its own stand-in OrsaD, with a folder and a
// configuration of its own. A dialing node runs the dialer build, told its peer.
class node_run_t {
public:
  explicit node_run_t(const std::string& extra_config, const std::string& dial = "")
      : daemon_(dial.empty() ? daemon_file() : dialer_file())
  {
    write_config(extra_config);
    const std::vector<std::string> argv = {orsad_file(), "--daemon", daemon_, "--config", config_path_};
    // The stand-in hands its environment on to the daemon.
    if (!dial.empty()) ::setenv("VX_TESTBED_DIAL", dial.c_str(), 1);
    process_ = std::make_unique<process_t>(argv);
    ::unsetenv("VX_TESTBED_DIAL");
  }

  void write_config(const std::string& extra_config)
  {
    config_path_ = dir_.write("node.conf", replace_all(base_config, "@DIR@", dir_.path()) + extra_config);
  }

  process_t& process() { return *process_; }
  const std::string& err() const { return process_->err(); }
  bool wait_for(const std::string& text, std::size_t times = 1) { return process_->wait_for_err(text, times); }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout)
  {
    return process_->wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
  }

  // The node id the daemon drew, as it logs it; empty when it does not.
  std::string node_id()
  {
    const std::string marker = "Info: Node ID: ";
    if (!process_->wait_until([&] {
          const auto at = err().find(marker);
          return at != std::string::npos && err().size() >= at + marker.size() + 8;
        }))
      return {};
    return err().substr(err().find(marker) + marker.size(), 8);
  }

  pid_t daemon_pid()
  {
    const std::string marker = "orsad: started " + daemon_ + ", pid ";
    if (!process_->wait_for_out(marker)) return -1;
    const auto at = process_->out().find(marker) + marker.size();
    if (!process_->wait_until([&] { return process_->out().find('\n', at) != std::string::npos; })) return -1;
    return static_cast<pid_t>(std::strtol(process_->out().c_str() + at, nullptr, 10));
  }

  std::optional<int> stop()
  {
    process_->signal(SIGTERM);
    return process_->wait_exit();
  }

  std::string transcript() const { return process_->out() + process_->err(); }
  const std::string& dir() const { return dir_.path(); }

private:
  temp_dir_t dir_;
  std::string daemon_;
  std::string config_path_;
  std::unique_ptr<process_t> process_;
};

struct mode_case_t {
  const char* name;
  std::string accepting_config;
  std::string connecting_config;
  const char* listen_address;
};

TEST(node_link, two_daemons_link_in_both_host_key_modes)
{
  const mode_case_t cases[] = {
      {"ssh-rsa", rsa_keys(), "", "127.0.0.1"},
      // The accepting node listens on the IPv6 unspecified address and takes
      // the IPv4 peer all the same.
      {"GOST certificates", gost_keys(), trusted_ca(), "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = free_port();
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    node_run_t accepting(c.accepting_config + listen_at(c.listen_address, port));
    const std::string shown = std::string(c.listen_address) == "::" ? "[::]" : c.listen_address;
    ASSERT_TRUE(accepting.wait_for("Notice: Node acceptor: listening at " + shown + ":" + std::to_string(port)))
        << accepting.transcript();
    node_run_t connecting(c.connecting_config, peer);

    const std::string accepting_id = accepting.node_id();
    const std::string connecting_id = connecting.node_id();
    ASSERT_EQ(accepting_id.size(), 8u) << accepting.transcript();
    ASSERT_EQ(connecting_id.size(), 8u) << connecting.transcript();

    ASSERT_TRUE(connecting.wait_for("Notice: Dialer: linked to " + accepting_id + " " + peer))
        << connecting.transcript() << accepting.transcript();
    const std::string& out = connecting.err();
    EXPECT_NE(out.find("Debug: Node connector: connected to server " + peer + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Debug: Node connector: handshake complete; server node id is " + accepting_id + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Info: Link store: new link: " + accepting_id + " " + peer + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Notice: Node acceptor: no listen endpoint configured, will not accept clients\n"),
              std::string::npos)
        << out;

    ASSERT_TRUE(accepting.wait_for("Info: Link store: new link: " + connecting_id + " ")) << accepting.transcript();
    EXPECT_NE(accepting.err().find("Debug: Node acceptor: handshake complete; client node id is " + connecting_id +
                                   "\n"),
              std::string::npos)
        << accepting.err();

    EXPECT_EQ(connecting.stop(), 107) << connecting.transcript();
    EXPECT_EQ(accepting.stop(), 107) << accepting.transcript();
  }
}

TEST(node_link, a_refused_peer_is_linked_once_it_listens)
{
  const unsigned short port = free_port();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  node_run_t connecting("", peer);
  ASSERT_TRUE(connecting.wait_for("Notice: Dialer: cannot link to " + peer + ": Connection refused; trying again in 1 s"))
      << connecting.transcript();
  node_run_t accepting(rsa_keys() + listen_at("127.0.0.1", port));
  const std::string accepting_id = accepting.node_id();
  EXPECT_TRUE(connecting.wait_for("Notice: Dialer: linked to " + accepting_id + " " + peer))
      << connecting.transcript() << accepting.transcript();
}

TEST(node_link, reload_table_of_the_listen_address)
{
  const unsigned short first = free_port();
  const unsigned short second = free_port();
  node_run_t node(rsa_keys() + listen_at("127.0.0.1", first));
  ASSERT_TRUE(node.wait_for("Notice: Node acceptor: listening at 127.0.0.1:" + std::to_string(first)))
      << node.transcript();
  ASSERT_TRUE(node.wait_for(ready_line));

  struct step_t {
    const char* name;
    std::string config;
    std::vector<std::string> lines;
  };
  const step_t steps[] = {
      {"unchanged", rsa_keys() + listen_at("127.0.0.1", first), {"Debug: Node acceptor: listen endpoint unchanged"}},
      {"changed",
       rsa_keys() + listen_at("127.0.0.1", second),
       {"Debug: Node acceptor: listen endpoint changed",
        "Notice: Node acceptor: listening at 127.0.0.1:" + std::to_string(second)}},
      {"removed",
       rsa_keys(),
       {"Debug: Node acceptor: listen endpoint changed",
        "Notice: Node acceptor: no listen endpoint configured, will not accept clients"}},
  };
  std::size_t revision = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = node.err().size();
    node.write_config(step.config);
    node.process().signal(SIGHUP);
    ++revision;
    ASSERT_TRUE(node.wait_for(ready_line, revision)) << node.transcript();
    const std::string added = node.err().substr(before);
    for (const auto& line : step.lines) EXPECT_NE(added.find(line + "\n"), std::string::npos) << line << "\n" << added;
  }
  EXPECT_EQ(node.stop(), 107);
}

TEST(node_link, a_listen_address_that_is_no_tcp_endpoint_ends_the_daemon)
{
  struct case_t {
    const char* address;
    unsigned long port;
  };
  for (const auto& c : {case_t{"127.0.0.1", 0}, case_t{"127.0.0.1", 65536}}) {
    SCOPED_TRACE(c.port);
    node_run_t node(listen_at(c.address, c.port));
    EXPECT_EQ(node.process().wait_exit(), 102) << node.transcript();
    EXPECT_NE(node.err().find("Error: Cannot apply configuration (revision 1): tcp endpoint cast: Invalid argument\n"),
              std::string::npos)
        << node.err();
  }
}

TEST(node_link, a_stopped_peer_is_declared_lost_by_keep_alive)
{
  const unsigned short port = free_port();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  // The SSH layer's lines say how many probes went unanswered.
  node_run_t accepting(rsa_keys() + listen_at("127.0.0.1", port) + "debug_ssh: true\n");
  node_run_t connecting("", peer);
  const std::string connecting_id = connecting.node_id();
  ASSERT_TRUE(connecting.wait_for("Notice: Dialer: linked to ")) << connecting.transcript();
  ASSERT_TRUE(accepting.wait_for("Info: Link store: new link: " + connecting_id + " ")) << accepting.transcript();

  const pid_t stopped = connecting.daemon_pid();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  const bool lost = accepting.wait_for("Info: Link store: link " + connecting_id + " 127.0.0.1:", 15000ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::kill(stopped, SIGCONT);
  ASSERT_TRUE(lost) << accepting.transcript();
  // 3 unanswered probes a second apart, then the next one: no sooner than
  // that, and through the probes, however late a busy machine runs them.
  EXPECT_GE(elapsed, 3s);
  EXPECT_NE(accepting.err().find("no answer to 3 keep-alive requests"), std::string::npos) << accepting.err();
  const std::string& err = accepting.err();
  const auto line = err.find("Info: Link store: link " + connecting_id + " 127.0.0.1:");
  EXPECT_NE(err.find(": SSH connection", line), std::string::npos) << err.substr(line);

  // Running again, the dialer finds its link gone and links anew.
  EXPECT_TRUE(connecting.wait_for("Notice: Dialer: linked to ", 2)) << connecting.transcript();
}

// The URL tool's output through the daemon's Lindle adaptor, the run's status after it.
std::string local_url_check(const std::string& socket)
{
  process_t tool({build_dir() + "/testbed/url_check/url-check", "--socket", socket, "http://a/"});
  const auto status = tool.wait_exit();
  return tool.out() + tool.err() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

TEST(node_link, floods_of_idle_connections_stay_within_the_bounds_while_peers_link_and_local_clients_are_served)
{
  const unsigned short port = free_port();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  node_run_t accepting(rsa_keys() + listen_at("127.0.0.1", port) +
                       "url_channel: true\ntrusted_group: \"" + own_group() + "\"\n");
  ASSERT_TRUE(accepting.wait_for(ready_line)) << accepting.transcript();
  const std::string adaptor = accepting.dir() + "/lindle-adaptor.sock";
  const std::string served = "url-check: http://a/: error 116 (Lindle is not available)\nstatus 0\n";
  const pid_t daemon = accepting.daemon_pid();
  // 256 descriptors: peers may hold those below 192, the last 64 are the reserve.
  const rlimit lowered{256, 256};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr), 0);
  const int before = open_descriptors(daemon);
  ASSERT_GT(before, 0);

  // From one address: 32 handshakes under way, the rest closed at once, not
  // at the handshake deadline. (Fewer than the backlog holds: past it the
  // kernel itself makes connects wait for its retries.)
  const auto flood_start = std::chrono::steady_clock::now();
  vx::test::idle_connections_t one_address("127.0.0.2", port, 120);
  EXPECT_TRUE(accepting.process().wait_until([&] { return one_address.closed_by_peer() == 120u - 32; }))
      << one_address.closed_by_peer();
  // The daemon's own come and go meanwhile (its tries to reach Lindle, say).
  EXPECT_LE(open_descriptors(daemon), before + 32 + 8);
  ASSERT_TRUE(accepting.wait_for("Warning: Node acceptor: Cannot accept client 127.0.0.2:")) << accepting.err();
  // A line now and then, not one for each: one each interval the flood took, and one more.
  const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - flood_start) / 10s);
  EXPECT_LE(process_t::count(accepting.err(), "Warning: Node acceptor: Cannot accept client "), intervals + 2)
      << "a line now and then, not one for each";
  // Another peer links meanwhile, and a local client is served.
  node_run_t connecting("", peer);
  EXPECT_TRUE(connecting.wait_for("Notice: Dialer: linked to ", 30000ms)) << connecting.transcript();
  EXPECT_EQ(local_url_check(adaptor), served);

  // From many addresses, more than the descriptors below the reserve: the
  // peers' connections stay below it, and local clients still find some.
  std::vector<std::unique_ptr<vx::test::idle_connections_t>> many;
  for (int i = 3; i < 13; ++i) {
    const std::string source = "127.0.0." + std::to_string(i);
    many.push_back(std::make_unique<vx::test::idle_connections_t>(source, port, 30));
    // Fewer at a time than the listener's backlog of 128: the next ones
    // come once the daemon has taken these.
    if (i % 4 == 0) {
      ASSERT_TRUE(accepting.process().wait_until([&] { return accept_queue(port) == 0; })) << accept_queue(port);
    }
  }
  ASSERT_TRUE(accepting.wait_for("the descriptors left are reserved")) << accepting.err();
  EXPECT_LE(open_descriptors(daemon), 192 + 16);
  EXPECT_EQ(local_url_check(adaptor), served);
  EXPECT_EQ(accepting.err().find("Too many open files"), std::string::npos) << accepting.err();
  EXPECT_TRUE(process_exists(daemon));

  // While they hold every descriptor left, a node of another source links at
  // once, in the place of one of theirs and on its descriptor.
  node_run_t another("", peer);
  EXPECT_TRUE(another.wait_for("Notice: Dialer: linked to ", 30000ms)) << another.transcript();
  EXPECT_TRUE(accepting.wait_for("Warning: Node acceptor: Closing connection of client 127.0.0.")) << accepting.err();
  EXPECT_LE(open_descriptors(daemon), 192 + 16);
  EXPECT_EQ(local_url_check(adaptor), served);
  EXPECT_EQ(another.stop(), 107);

  EXPECT_EQ(connecting.stop(), 107);
  EXPECT_EQ(accepting.stop(), 107);
}

// make demo: node-b links to node-a, each log shows the link, Ctrl-C stops every node.
TEST(node_link, the_demo_links_its_two_nodes)
{
  process_t demo({source_dir() + "/testbed/demo/run", build_dir()}, source_dir());
  // One line from each side: node-b's outgoing link (made for its first URL
  // check), node-a's incoming one. Every line of the demo names its node.
  ASSERT_TRUE(demo.wait_for_out("node-b: Info: Link store: new link: ", 1, demo_patience)) << demo.out() << demo.err();
  ASSERT_TRUE(demo.wait_for_out("node-a: Info: Link store: new link: ", 1, demo_patience)) << demo.out() << demo.err();
  EXPECT_NE(demo.out().find("node-a: Notice: Node acceptor: listening at 127.0.0.1:"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("demo: node-b has node-a at 127.0.0.1:"), std::string::npos) << demo.out();
  // node-c starts last: a Ctrl-C before its daemon is ready may end it by the
  // signal itself, not with 107.
  ASSERT_TRUE(demo.wait_for_out("node-c: " + ready_line + "\n", 1, demo_patience)) << demo.out() << demo.err();

  demo.signal_group(SIGINT);
  EXPECT_EQ(demo.wait_exit(demo_patience), 0) << demo.out() << demo.err();
  EXPECT_NE(demo.out().find("demo: node-a stopped with status 107\n"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("demo: node-b stopped with status 107\n"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("demo: node-c stopped with status 107\n"), std::string::npos) << demo.out();
  EXPECT_EQ(process_t::count(demo.out(), "Notice: Exit with status 107 (Process terminated by signal)"), 3u);
}

}  // namespace
}  // namespace vx::test
