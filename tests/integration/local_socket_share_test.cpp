// The real zelta-vexad's three local sockets against another uid of the
// trusted group that opens every client slot it may of each and holds the
// connections, idle or each with a message under way: it keeps all but the
// reserve, and root's FILE checks, scans and URL checks are still served
// from it. Under a descriptor limit of 1024, that uid's connections hold no
// more descriptors than the local clients' part of it, less its reserve.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/uid_process.hpp"
#include "io/descriptor_limit.hpp"
#include "io/local_clients.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t slot_holder_uid = 65534;
// One more than a socket's slots: its refusal shows that the daemon has
// judged every connection before it.
constexpr std::size_t slot_holder_connections = io::max_local_clients + 1;
constexpr int honest_rounds = 20;

// What the holders' process tells the test.
constexpr char slot_holder_kept = 'K';
constexpr char slot_holder_done = 'D';

// Closed by the daemon (the end of the stream is readable) within `within`.
bool ended_within(int fd, std::chrono::milliseconds within)
{
  pollfd polled{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&polled, 1, static_cast<int>(within.count())) == 1;
}

// The holders, in a child process of their own uid: opens slot_holder_connections
// connections on each socket, one after another, idle or, when `busy`, each
// with a message begun (half its header), waits until the daemon has closed
// the last of each, then tells slot_holder_kept for each one it keeps and
// slot_holder_done. Ends when `control` closes.
[[noreturn]] void run_slot_holders(const std::vector<std::string>& paths, bool busy, int control, int report)
{
  const auto tell = [report](char what) { static_cast<void>(::write(report, &what, 1)); };
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fds;
  for (const auto& path : paths) {
    for (std::size_t i = 0; i < slot_holder_connections; ++i) {
      const int fd = connect_local(path);
      if (fd < 0) {
        tell(uid_process_t::failed_report);
        ::_exit(1);
      }
      // One the daemon has refused already is closed: no signal for it.
      if (busy) static_cast<void>(::send(fd, "\x10\x00", 2, MSG_NOSIGNAL));
      fds.push_back(fd);
    }
    if (!ended_within(fds.back(), 60s)) {
      tell(uid_process_t::failed_report);
      ::_exit(1);
    }
  }
  for (const int fd : fds) {
    if (!ended_within(fd, 0ms)) tell(slot_holder_kept);
  }
  tell(slot_holder_done);
  char command;
  while (::read(control, &command, 1) > 0) {
  }
  ::_exit(0);
}

std::string run_local_tool(const std::vector<std::string>& argv)
{
  process_t tool(argv);
  const auto status = tool.wait_exit();
  return tool.out() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

// A node serving FILE, with its Quillon and Lindle adaptors bound; the
// daemon may be started through a launcher.
class three_socket_node_t {
public:
  explicit three_socket_node_t(const std::string& daemon = daemon_file())
      : node_({.daemon = daemon, .pellow = true, .config = "engine_channel: true\nurl_channel: true\ntemp_dir: \"@DIR@/tmp\"\n"})
  {
  }

  // Every socket bound, and its folder open to the holders (the socket
  // files let the trusted group in, which the holders keep).
  bool ready()
  {
    for (const auto& path : paths()) {
      if (!node_.wait_for("accepting local clients at " + path)) return false;
    }
    return ::chmod(node_.dir().c_str(), 0711) == 0;
  }

  std::vector<std::string> paths() const { return {file_socket(), quillon_socket(), lindle_socket()}; }
  std::string file_socket() const { return node_.socket_path(); }
  std::string quillon_socket() const { return node_.dir() + "/quillon-adaptor.sock"; }
  std::string lindle_socket() const { return node_.dir() + "/lindle-adaptor.sock"; }
  file_node_t& node() { return node_; }
  std::string err() { return node_.process().err(); }

  // What root's clients get, one of each kind.
  std::string file_check(const std::string& file) { return run_file_client(file_socket(), {file}).out; }
  std::string scan(const std::string& file)
  {
    return run_local_tool({build_dir() + "/testbed/scan_client/scan-client", "--socket", quillon_socket(), "--timeout",
                     "20", file});
  }
  std::string url_check()
  {
    return run_local_tool({build_dir() + "/testbed/url_check/url-check", "--socket", lindle_socket(), "example.com"});
  }

private:
  file_node_t node_;
};

// Holds every slot it may of each socket as slot_holder_uid; the
// connections the daemon kept, once it has judged them all.
struct held_slots_t {
  explicit held_slots_t(const std::vector<std::string>& paths, bool busy = false)
      : holders(slot_holder_uid,
                [paths, busy](int control, int report) { run_slot_holders(paths, busy, control, report); })
  {
  }

  bool settled(process_t& daemon)
  {
    return daemon.wait_until([&] { return holders.failed() || holders.reported(slot_holder_done) != 0; }, 2min) &&
           !holders.failed();
  }
  std::size_t kept() { return holders.reported(slot_holder_kept); }

  uid_process_t holders;
};

TEST(local_socket_share, another_uid_holding_every_slot_leaves_root_its_file_checks_scans_and_url_checks)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the holders need root to take a uid of their own";
  three_socket_node_t node;
  ASSERT_TRUE(node.ready()) << node.node().transcript();
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", "nothing to see here\n");
  const std::string checked = node.file_check(clean);
  ASSERT_EQ(checked, clean + ": clean\n") << node.err();
  const std::string scanned = node.scan(clean);
  const std::string url_checked = node.url_check();
  ASSERT_NE(url_checked.find("status 0"), std::string::npos) << url_checked << node.err();

  held_slots_t held(node.paths());
  ASSERT_TRUE(held.settled(node.node().process())) << node.err().substr(0, 4096);
  // All but the reserve of each socket.
  EXPECT_EQ(held.kept(), 3 * io::most_one_uid_holds(io::max_local_clients));
  ASSERT_TRUE(node.node().wait_for("Cannot accept local client of uid " + std::to_string(slot_holder_uid) + " at " +
                                   node.file_socket()));

  int served = 0;
  for (int round = 0; round < honest_rounds; ++round) {
    const bool all = node.file_check(clean) == checked && node.scan(clean) == scanned &&
                     node.url_check() == url_checked;
    served += all ? 1 : 0;
  }
  EXPECT_EQ(served, honest_rounds) << node.err().substr(node.err().size() > 8192 ? node.err().size() - 8192 : 0);
  EXPECT_EQ(node.node().stop(), 107);
}

// Connections that each keep a message under way never give way to another
// uid; the reserve is what leaves root its FILE checks beside them.
TEST(local_socket_share, another_uid_keeping_a_message_under_way_on_every_slot_leaves_root_its_file_checks)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the holders need root to take a uid of their own";
  three_socket_node_t node;
  ASSERT_TRUE(node.ready()) << node.node().transcript();
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", "nothing to see here\n");

  held_slots_t held({node.file_socket()}, true);
  ASSERT_TRUE(held.settled(node.node().process())) << node.err().substr(0, 4096);
  EXPECT_EQ(held.kept(), io::most_one_uid_holds(io::max_local_clients));
  ASSERT_TRUE(node.node().wait_for("Cannot accept local client of uid " + std::to_string(slot_holder_uid) + " at " +
                                   node.file_socket()));
  // Root's checks, each on a connection of its own, one after another.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(node.file_check(clean), clean + ": clean\n") << "round " << round << "\n" << node.err().substr(0, 4096);
  }
  EXPECT_EQ(node.node().stop(), 107);
}

TEST(local_socket_share, under_a_descriptor_limit_of_1024_local_clients_hold_at_most_their_part)
{
  if (::geteuid() != 0) GTEST_SKIP() << "the holders need root to take a uid of their own";
  temp_dir_t launcher_dir;
  const std::string launcher = low_limit_launcher(launcher_dir, 1024);
  if (launcher.empty()) GTEST_SKIP() << "no prlimit";

  three_socket_node_t node(launcher);
  ASSERT_TRUE(node.ready()) << node.node().transcript();
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", "nothing to see here\n");

  held_slots_t held(node.paths());
  ASSERT_TRUE(held.settled(node.node().process())) << node.err().substr(0, 4096);
  const std::size_t part = io::local_client_descriptor_part(1024);
  EXPECT_EQ(held.kept(), io::most_one_uid_holds(part));
  EXPECT_TRUE(node.node().wait_for("of the " + std::to_string(part) + " descriptors of local clients, and the last " +
                                   std::to_string(io::local_client_reserve(part)) + " are kept"))
      << node.err().substr(0, 4096);
  // Root's own clients take the reserve.
  EXPECT_EQ(node.file_check(clean), clean + ": clean\n") << node.err().substr(0, 4096);
  EXPECT_EQ(node.node().stop(), 107);
}

}  // namespace
}  // namespace vx::test
