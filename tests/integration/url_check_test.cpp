// URL checks across two daemons on loopback, each under its own stand-in
// OrsaD: the testbed URL-check client asks node b's Lindle adaptor, node b's
// URL uplink is node a, and node a asks its stand-in Lindle.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"

namespace vx::test {
namespace {

std::string lindle_file() { return build_dir() + "/testbed/lindle/lindle"; }
std::string url_check_file() { return build_dir() + "/testbed/url_check/url-check"; }

const std::string url_table =
    "http://infected.example/ 1\n"
    "http://movies.example/new 13,3 legal=http://shop.example/movies\n"
    "http://unavailable.example/ - error=116\n";

// Info is enough here and keeps the pipes from filling while the test
// waits on another process.
const std::string node_config =
    "log_level: LOG_LEVEL_INFO\n"
    "actual_log { type: STDERR }\n"
    "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
    "trusted_group: \"" + own_group() + "\"\n";

// One daemon under its stand-in OrsaD, which names `lindle_socket` when asked.
class node_t {
public:
  // In a folder given, what is at the adaptor's path is left to the daemon.
  node_t(const std::string& extra, const std::string& lindle_socket = "", const std::string& dir = "")
      : dir_(dir.empty() ? own_dir_.path() : dir)
  {
    write_config(extra);
    std::vector<std::string> argv = {orsad_file(), "--daemon", daemon_file(), "--config", config_path_};
    if (!dir.empty()) argv.push_back("--keep-sockets");
    if (!lindle_socket.empty()) {
      argv.push_back("--lindle-socket");
      argv.push_back(lindle_socket);
    }
    process_ = std::make_unique<process_t>(argv);
  }

  void write_config(const std::string& extra)
  {
    config_path_ = dir_ + "/node.conf";
    // The URL channel is on unless `extra` says otherwise.
    const std::string url = extra.find("url_channel:") == std::string::npos ? "url_channel: true\n" : "";
    std::ofstream(config_path_) << replace_all(node_config + url + extra, "@DIR@", dir_);
  }

  std::string adaptor() const { return dir_ + "/lindle-adaptor.sock"; }
  const std::string& dir() const { return dir_; }
  process_t& process() { return *process_; }
  bool wait_for(const std::string& text, std::size_t times = 1) { return process_->wait_for_err(text, times); }
  std::string transcript() const { return process_->out() + process_->err(); }

  pid_t daemon_pid() { return started_daemon_pid(*process_, daemon_file()); }

  // The URL entry's in and out, summed over every statistics report so far.
  std::pair<unsigned long, unsigned long> url_counts() const
  {
    static const std::regex entry(R"(, url (\d+)/(\d+)/(\d+),)");
    unsigned long in = 0, out = 0;
    for (const auto& line : lines_of(process_->out())) {
      std::smatch m;
      if (line.find("statistics: ") == std::string::npos || !std::regex_search(line, m, entry)) continue;
      in += std::stoul(m[2]);
      out += std::stoul(m[3]);
    }
    return {in, out};
  }

  bool wait_for_url_counts(unsigned long in, unsigned long out)
  {
    return process_->wait_until([&] {
      const auto counts = url_counts();
      return counts.first >= in && counts.second >= out;
    });
  }

private:
  temp_dir_t own_dir_;
  std::string dir_;
  std::string config_path_;
  std::unique_ptr<process_t> process_;
};

// The URL tool's output, the run's status after it.
std::string url_check(const std::string& socket, const std::vector<std::string>& args)
{
  std::vector<std::string> argv = {url_check_file(), "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  process_t tool(argv);
  const auto status = tool.wait_exit();
  return tool.out() + tool.err() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

std::string uplink_at(unsigned short port)
{
  return "url_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n";
}

// Node a's config: it takes peers at `port`.
std::string node_a_config(unsigned short port, const std::string& extra = "")
{
  return "rsa_key_path: \"" + pki_dir() + "/rsa.key\"\n"
         "listen_address { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n" + extra;
}

// A stand-in Lindle and node a, which asks it; node b's uplink is at `port`.
class lindle_and_node_t {
public:
  // Call under ASSERT_NO_FATAL_FAILURE.
  void start(const std::vector<std::string>& lindle_args = {})
  {
    const std::string socket = dir_.path() + "/lindle.sock";
    std::vector<std::string> argv = {lindle_file(), "--socket", socket, "--table", dir_.write("urls.table", url_table)};
    argv.insert(argv.end(), lindle_args.begin(), lindle_args.end());
    lindle_ = std::make_unique<process_t>(argv);
    ASSERT_TRUE(lindle_->wait_for_out("lindle: listening at ")) << lindle_->out() << lindle_->err();
    a_ = std::make_unique<node_t>(node_a_config(port), socket);
    ASSERT_TRUE(a_->wait_for(ready_line)) << a_->transcript();
  }

  process_t& lindle() { return *lindle_; }
  node_t& a() { return *a_; }

  const unsigned short port = free_port();

private:
  temp_dir_t dir_;
  std::unique_ptr<process_t> lindle_;
  std::unique_ptr<node_t> a_;
};

TEST(url_check, a_local_client_of_one_node_gets_the_categories_of_the_other_nodes_lindle)
{
  lindle_and_node_t pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  process_t& lindle = pair.lindle();
  node_t& a = pair.a();
  const unsigned short port = pair.port;
  node_t b(uplink_at(port));
  ASSERT_TRUE(b.wait_for(ready_line)) << b.transcript();
  EXPECT_TRUE(b.wait_for("Notice: URL channel: using uplink socket { address: \"127.0.0.1\" port: " +
                         std::to_string(port) + " }"));
  EXPECT_TRUE(b.wait_for("Notice: URL channel: enabled"));

  EXPECT_EQ(url_check(b.adaptor(), {"http://infected.example/", "http://movies.example/new", "http://unknown.example/",
                                    "http://unavailable.example/"}),
            "url-check: http://infected.example/: categories 1\n"
            "url-check: http://movies.example/new: categories 3,13 legal URL http://shop.example/movies\n"
            "url-check: http://unknown.example/: no categories\n"
            // Node a's Lindle said it is not available; node b passes that on.
            "url-check: http://unavailable.example/: error 116 (Lindle is not available)\n"
            "status 0\n")
      << b.transcript() << a.transcript();
  // Only the asked-for categories.
  EXPECT_EQ(url_check(b.adaptor(), {"--category", "13", "http://movies.example/new"}),
            "url-check: http://movies.example/new: categories 13 legal URL http://shop.example/movies\nstatus 0\n");
  EXPECT_EQ(url_check(b.adaptor(), {"--category", "3", "http://movies.example/new"}),
            "url-check: http://movies.example/new: categories 3\nstatus 0\n");
  EXPECT_TRUE(lindle.wait_for_out("http://movies.example/new")) << lindle.out();
  EXPECT_TRUE(b.wait_for("Info: Lindle adaptor client 0: check URL: http://infected.example/"));

  // The channel counts on both ends: node b's three local clients, node a's
  // one peer channel.
  EXPECT_TRUE(b.wait_for_url_counts(3, 3)) << b.process().out();
  EXPECT_TRUE(a.wait_for_url_counts(1, 0)) << a.process().out();
  EXPECT_TRUE(a.wait_for("Info: URL channel client ")) << a.transcript();

  // A second peer node: node a serves two URL channels. Switched off, node
  // a ends both, counts both out and says so once.
  node_t c(uplink_at(port));
  ASSERT_TRUE(c.wait_for(ready_line)) << c.transcript();
  EXPECT_EQ(url_check(c.adaptor(), {"http://infected.example/"}),
            "url-check: http://infected.example/: categories 1\nstatus 0\n")
      << c.transcript() << a.transcript();
  EXPECT_TRUE(a.wait_for_url_counts(2, 0)) << a.process().out();
  a.write_config(node_a_config(port, "url_channel: false\n"));
  a.process().signal(SIGHUP);
  EXPECT_TRUE(a.wait_for("Notice: URL channel: disabled")) << a.transcript();
  EXPECT_TRUE(a.wait_for_url_counts(2, 2)) << a.process().out();
  EXPECT_TRUE(a.wait_for(ready_line, 2)) << a.transcript();

  // Node a gone: node b answers that Lindle is not available.
  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.transcript();
  EXPECT_EQ(url_check(b.adaptor(), {"http://infected.example/"}),
            "url-check: http://infected.example/: error 116 (Lindle is not available)\nstatus 0\n")
      << b.transcript();
  c.process().signal(SIGTERM);
  EXPECT_EQ(c.process().wait_exit(), 107) << c.transcript();

  b.process().signal(SIGTERM);
  EXPECT_EQ(b.process().wait_exit(), 107) << b.transcript();
  lindle.signal(SIGTERM);
  lindle.wait_exit();
}

// A local client's check whose message is larger than the uplink takes (a
// long URL with thousands of addresses, three bytes each as the client gives
// them, eighteen on the channel) fails alone at node b: node a would end the
// channel at its length, and every check on it with it.
TEST(url_check, a_check_larger_than_the_uplink_takes_fails_alone)
{
  lindle_and_node_t pair;
  // Answers once two checks wait: the first stays pending meanwhile.
  ASSERT_NO_FATAL_FAILURE(pair.start({"--hold", "2"}));
  process_t& lindle = pair.lindle();
  node_t& a = pair.a();
  const unsigned short port = pair.port;
  node_t b(uplink_at(port));
  ASSERT_TRUE(b.wait_for(ready_line)) << b.transcript();

  process_t pending({url_check_file(), "--socket", b.adaptor(), "http://infected.example/"});
  ASSERT_TRUE(lindle.wait_for_out("http://infected.example/")) << lindle.out() << b.transcript();
  std::vector<std::string> large = {"--socket", b.adaptor()};
  for (int i = 0; i < 13000; ++i) {
    large.push_back("-a");
    large.push_back("::");
  }
  large.push_back("http://long.example/" + std::string(100 * 1024, 'l'));
  const std::string refused = url_check(b.adaptor(), std::vector<std::string>(large.begin() + 2, large.end()));
  const std::string refused_end = ": error 125 (Unexpected error)\nstatus 0\n";
  EXPECT_TRUE(refused.size() > refused_end.size() &&
              refused.compare(refused.size() - refused_end.size(), refused_end.size(), refused_end) == 0)
      << refused.substr(refused.size() > 200 ? refused.size() - 200 : 0);
  EXPECT_TRUE(b.wait_for("bytes is larger than the 327680 an uplink takes"));
  EXPECT_EQ(url_check(b.adaptor(), {"http://movies.example/new"}),
            "url-check: http://movies.example/new: categories 3,13 legal URL http://shop.example/movies\nstatus 0\n")
      << b.transcript() << a.transcript();
  EXPECT_EQ(pending.wait_exit(), 0);
  EXPECT_EQ(pending.out() + pending.err(), "url-check: http://infected.example/: categories 1\n")
      << b.transcript() << a.transcript();

  b.process().signal(SIGTERM);
  EXPECT_EQ(b.process().wait_exit(), 107) << b.transcript();
  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.transcript();
  lindle.signal(SIGTERM);
  lindle.wait_exit();
}

// A peer node whose local client sends checks far faster than Lindle reads
// keeps only a window of them at node a and the rest within its client's
// share of its own room: another peer's check still goes to Lindle and is
// answered, instead of failing with every check on the connection when the
// flood passes what that connection holds.
TEST(url_check, a_peer_flooding_a_slow_lindle_waits_and_another_peers_check_is_answered)
{
  lindle_and_node_t pair;
  // About ten checks a second, 1.2 MiB/s: far slower than the flood comes,
  // and fast enough that the honest check, behind at most what the node
  // holds for Lindle, is read well within Lindle's deadline.
  ASSERT_NO_FATAL_FAILURE(pair.start({"--read-pause-ms", "100"}));
  process_t& lindle = pair.lindle();
  node_t& a = pair.a();
  node_t flooder(uplink_at(pair.port));
  node_t honest(uplink_at(pair.port));
  ASSERT_TRUE(flooder.wait_for(ready_line)) << flooder.transcript();
  ASSERT_TRUE(honest.wait_for(ready_line)) << honest.transcript();

  // 1300 URLs of 120 KiB (the most one argument may hold): more than the
  // 128 MiB Lindle's connection takes. The long part is a password, which
  // the logs mask.
  const std::string url = "http://user:" + std::string(120 * 1024, 'p') + "@flood.example/";
  process_t flood({url_check_file(), "--socket", flooder.adaptor(), "--repeat", "1300", url});
  std::vector<process_t*> all = {&lindle, &a.process(), &flooder.process(), &honest.process(), &flood};
  // The flood is under way and has filled its client's share of the room
  // to wait in at the flooder.
  const std::string held = " would wait for the uplink, above its share (";
  ASSERT_TRUE(process_t::wait_all(all, [&] { return process_t::count(flooder.process().err(), held) > 0; },
                                  std::chrono::minutes(5)))
      << flooder.transcript().substr(0, 4000) << lindle.err();

  process_t check({url_check_file(), "--socket", honest.adaptor(), "http://infected.example/"});
  all.push_back(&check);
  const std::string answered = "url-check: http://infected.example/: ";
  EXPECT_TRUE(process_t::wait_all(all, [&] { return process_t::count(check.out(), answered) > 0; },
                                  std::chrono::minutes(3)));
  EXPECT_EQ(check.wait_exit(), 0);
  EXPECT_EQ(check.out() + check.err(), "url-check: http://infected.example/: categories 1\n")
      << honest.transcript() << a.transcript().substr(0, 4000);
  // The connection to Lindle never failed: it is the one opened first.
  EXPECT_EQ(process_t::count(lindle.out(), " opened"), 1u);

  a.process().signal(SIGTERM);
  EXPECT_EQ(a.process().wait_exit(), 107) << a.transcript().substr(0, 4000);
}

TEST(url_check, a_daemon_killed_and_started_again_serves_at_once_at_the_same_path)
{
  temp_dir_t dir;
  const std::string no_uplink_answer = "url-check: http://a/: error 116 (Lindle is not available)\nstatus 0\n";
  {
    node_t first("", "", dir.path());
    ASSERT_TRUE(first.wait_for(ready_line)) << first.transcript();
    EXPECT_EQ(url_check(first.adaptor(), {"http://a/"}), no_uplink_answer);
    const pid_t pid = first.daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(first.process().wait_exit(), 128 + SIGKILL) << first.transcript();
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + "/lindle-adaptor.sock").c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  node_t again("", "", dir.path());
  ASSERT_TRUE(again.wait_for(ready_line)) << again.transcript();
  EXPECT_TRUE(again.wait_for("Notice: Lindle adaptor: accepting local clients at " + again.adaptor()));
  EXPECT_EQ(url_check(again.adaptor(), {"http://a/"}), no_uplink_answer);

  // A live daemon's socket is left alone: the second daemon cannot apply its
  // configuration, and the first goes on serving.
  {
    node_t intruder("", "", dir.path());
    EXPECT_EQ(intruder.process().wait_exit(), 102) << intruder.transcript();
    EXPECT_NE(intruder.transcript().find("Error: Cannot apply configuration (revision 1): Cannot bind to " +
                                         again.adaptor()),
              std::string::npos)
        << intruder.transcript();
  }
  EXPECT_EQ(url_check(again.adaptor(), {"http://a/"}), no_uplink_answer);
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait_exit(), 107) << again.transcript();

  // A regular file at the path is left alone too.
  std::ofstream(dir.path() + "/lindle-adaptor.sock") << "not a socket";
  node_t blocked("", "", dir.path());
  EXPECT_EQ(blocked.process().wait_exit(), 102) << blocked.transcript();
  std::ifstream kept(dir.path() + "/lindle-adaptor.sock");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "not a socket");
}

}  // namespace
}  // namespace vx::test
