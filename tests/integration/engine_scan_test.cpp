// Engine scans across two daemons on loopback, each under its own stand-in
// OrsaD: the testbed scan client asks node a's Quillon adaptor, node a's
// ENGINE uplink is node b, and node b runs the scans on its stand-in
// Quillon, which reads node a's files through the channel.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"

namespace vx::test {
namespace {

std::string quillon_file() { return build_dir() + "/testbed/quillon/quillon"; }
std::string scan_client_file() { return build_dir() + "/testbed/scan_client/scan-client"; }

bool exists(const std::string& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Info keeps the pipes from filling while the test waits on another process.
const std::string engine_node_config =
    "log_level: LOG_LEVEL_INFO\n"
    "actual_log { type: STDERR }\n"
    "engine_channel: true\n"
    "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
    "temp_dir: \"@DIR@/tmp\"\n"
    "trusted_group: \"" + own_group() + "\"\n";

// The serving node's engine and its central-management agent, as its OrsaD
// publishes them.
const std::string quillon_appinfo =
    "app: APP_QUILLON pid: 10\n"
    "[zt.ql_info] { core_engine_version: \"8.1\" base_stamp: 20261214 max_forks: 4 core_fingerprint: \"CORE\" "
    "api_version: 3 }\n";
const std::string zovorer_appinfo =
    "app: APP_ZOVORER pid: 11\n"
    "[zt.zovorer_info] { config_mode: CONFIG_MODE_SPECIFIED station { id: \"STATION-B\" } }\n";

class engine_node_t {
public:
  engine_node_t(const std::string& extra, const std::vector<std::string>& args = {})
  {
    std::ofstream(dir_.path() + "/node.conf") << replace_all(engine_node_config + extra, "@DIR@", dir_.path());
    std::vector<std::string> argv = {orsad_file(), "--daemon", daemon_file(), "--config", dir_.path() + "/node.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<process_t>(argv);
  }

  std::string adaptor() const { return dir_.path() + "/quillon-adaptor.sock"; }
  const temp_dir_t& dir() const { return dir_; }
  process_t& process() { return *process_; }
  bool wait_for(const std::string& text, std::size_t times = 1) { return process_->wait_for_err(text, times); }
  std::string transcript() const { return process_->out() + process_->err(); }

private:
  temp_dir_t dir_;
  std::unique_ptr<process_t> process_;
};

// One entry's in and out, summed over every statistics report so far.
std::pair<unsigned long, unsigned long> counts(const std::string& out, const std::string& entry)
{
  const std::regex pattern(", " + entry + R"( (\d+)/(\d+)/(\d+))");
  unsigned long in = 0, gone = 0;
  for (const auto& line : lines_of(out)) {
    std::smatch m;
    if (line.find("statistics: ") == std::string::npos || !std::regex_search(line, m, pattern)) continue;
    in += std::stoul(m[2]);
    gone += std::stoul(m[3]);
  }
  return {in, gone};
}

std::string scan(const std::string& socket, const std::vector<std::string>& args)
{
  std::vector<std::string> argv = {scan_client_file(), "--socket", socket, "--timeout", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_t tool(argv);
  const auto status = tool.wait_exit();
  return tool.out() + tool.err() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

class engine_scan : public ::testing::Test {
protected:
  void SetUp() override
  {
    quillon_ = std::make_unique<process_t>(
        std::vector<std::string>{quillon_file(), "--socket", quillon_dir_.path() + "/quillon.sock"});
    ASSERT_TRUE(quillon_->wait_for_out("quillon: listening at ")) << quillon_->out() << quillon_->err();
    port_ = free_port();
    b_ = std::make_unique<engine_node_t>(
        "rsa_key_path: \"" + pki_dir() + "/rsa.key\"\n"
        "listen_address { socket { address: \"127.0.0.1\" port: " + std::to_string(port_) + " } }\n",
        std::vector<std::string>{"--ql-socket", quillon_dir_.path() + "/quillon.sock", "--appinfo",
                                 quillon_dir_.write("quillon.appinfo", quillon_appinfo), "--appinfo",
                                 quillon_dir_.write("zovorer.appinfo", zovorer_appinfo)});
    ASSERT_TRUE(b_->wait_for(ready_line)) << b_->transcript();
    a_ = std::make_unique<engine_node_t>("engine_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port_) +
                                  " } }\n");
    ASSERT_TRUE(a_->wait_for(ready_line)) << a_->transcript();
    ASSERT_TRUE(a_->wait_for("Notice: ENGINE channel: enabled")) << a_->transcript();
  }

  void TearDown() override
  {
    for (auto* node : {a_.get(), b_.get()}) {
      if (!node || node->process().wait_exit(std::chrono::milliseconds(0))) continue;
      node->process().signal(SIGTERM);
      EXPECT_EQ(node->process().wait_exit(), 107) << node->transcript();
    }
  }

  temp_dir_t quillon_dir_;
  temp_dir_t files_;
  std::unique_ptr<process_t> quillon_;
  unsigned short port_ = 0;
  std::unique_ptr<engine_node_t> b_;
  std::unique_ptr<engine_node_t> a_;
};

TEST_F(engine_scan, a_local_client_of_one_node_has_its_files_scanned_by_the_other_nodes_engine)
{
  const std::string clean = files_.write("clean.txt", std::string(300000, 'c'));
  const std::string marker = files_.write("marker.txt", "head QUILLON-VIRUS:Test.Marker tail\n");
  const std::string deleted = files_.write("delete.txt", "QUILLON-VIRUS:Test.Delete QUILLON-CURE:delete\n");
  const std::string renamed = files_.write("rename.txt", "QUILLON-VIRUS:Test.Rename QUILLON-CURE:rename\n");

  // Answers come in completion order: one file a run.
  EXPECT_EQ(scan(a_->adaptor(), {clean}), "scan-client: " + clean + ": clean\nstatus 0\n")
      << a_->transcript() << b_->transcript() << quillon_->out();
  EXPECT_EQ(scan(a_->adaptor(), {marker}), "scan-client: " + marker + ": infected Test.Marker\nstatus 0\n")
      << a_->transcript() << quillon_->out();
  // Without cure the marker file is reported and left alone.
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(scan(a_->adaptor(), {"--cure", deleted}),
            "scan-client: " + deleted + ": infected Test.Delete, cured by deletion\nstatus 0\n")
      << a_->transcript() << quillon_->out();
  EXPECT_FALSE(exists(deleted));
  EXPECT_EQ(scan(a_->adaptor(), {"--cure", renamed}),
            "scan-client: " + renamed + ": infected Test.Rename, cured, renamed to " + renamed + ".infected\nstatus 0\n")
      << a_->transcript() << quillon_->out();
  EXPECT_FALSE(exists(renamed));
  EXPECT_TRUE(exists(renamed + ".infected"));
  EXPECT_TRUE(a_->wait_for("Info: QL adaptor client 0: scan " + clean));
  EXPECT_TRUE(b_->wait_for("Info: ENGINE channel client ")) << b_->transcript();

  // Node a's OrsaD hears the uplink engine's information with its station id.
  EXPECT_TRUE(a_->process().wait_for_out("engine_kv_id: \"STATION-B\"")) << a_->process().out();
  EXPECT_TRUE(a_->process().wait_for_out("core_engine_version: \"8.1\"")) << a_->process().out();
  // Statistics: four local clients on node a, one peer channel on node b.
  EXPECT_TRUE(a_->process().wait_until([&] { return counts(a_->process().out(), "ql_adaptor") == std::make_pair(4ul, 4ul); }))
      << a_->process().out();
  EXPECT_TRUE(b_->process().wait_until([&] { return counts(b_->process().out(), "engine") == std::make_pair(1ul, 0ul); }))
      << b_->process().out();
}

TEST_F(engine_scan, the_engine_cannot_touch_other_files_and_a_lost_uplink_is_an_error_report)
{
  const std::string foreign = files_.write("foreign.txt", "QUILLON-FAULT:foreign-file\n");
  const std::string bystander = files_.write("foreign.txt.foreign", "keep me\n");
  EXPECT_EQ(scan(a_->adaptor(), {"--cure", foreign}), "scan-client: " + foreign + ": clean\nstatus 0\n")
      << a_->transcript() << quillon_->out();
  EXPECT_TRUE(quillon_->wait_for_out("foreign file: refused")) << quillon_->out();
  std::ifstream kept(bystander);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");

  // Node b goes while the engine sits on a scan.
  const std::string silent = files_.write("silent.txt", "QUILLON-FAULT:silence\n");
  process_t tool({scan_client_file(), "--socket", a_->adaptor(), "--timeout", "60", silent});
  ASSERT_TRUE(quillon_->wait_for_out("fault: silence")) << quillon_->out() << a_->transcript();
  b_->process().signal(SIGTERM);
  EXPECT_EQ(b_->process().wait_exit(), 107) << b_->transcript();
  EXPECT_EQ(tool.wait_exit(), 0) << tool.out() << a_->transcript();
  EXPECT_EQ(tool.out().rfind("scan-client: " + silent + ": error ", 0), 0u) << tool.out();
  EXPECT_TRUE(a_->wait_for("Info: QL adaptor client ")) << a_->transcript();

  // Node a keeps running: with its uplink gone, scans are not ready. Each
  // answer goes as it is ready: a path refused at once may come first.
  const std::string not_ready = "scan-client: " + silent + ": error 43\n";
  const std::string refused = "scan-client: relative: error 1\n";
  const std::string answers = scan(a_->adaptor(), {silent, "relative"});
  EXPECT_TRUE(answers == not_ready + refused + "status 0\n" || answers == refused + not_ready + "status 0\n")
      << answers << a_->transcript();
  // And its OrsaD heard that the uplink's station id is gone.
  EXPECT_TRUE(a_->process().wait_for_out("information, revision")) << a_->process().out();
}

// Collects the output of every process until `done` holds, so that none
// blocks on a full pipe while the test waits on another.
bool wait_all(const std::vector<process_t*>& processes, const std::function<bool()>& done)
{
  return process_t::wait_all(processes, done, std::chrono::minutes(3));
}

// One local client keeps thousands of scans that the uplink's engine never
// answers: it holds half the channel's turns, queues up to its bound and is
// refused past it, while another client's scan is answered before any of
// the first client's.
TEST_F(engine_scan, a_local_client_holding_thousands_of_scans_leaves_turns_to_another)
{
  const std::string held = files_.write("held.txt", "QUILLON-FAULT:silence\n");
  const std::string clean = files_.write("clean.txt", "nothing here\n");
  // Half the channel's 256 turns, 4096 waiting and five past that bound.
  const std::size_t running = 128, waiting = 4096, refused = 5;
  std::vector<std::string> argv = {scan_client_file(), "--socket", a_->adaptor(), "--timeout", "300"};
  argv.insert(argv.end(), running + waiting + refused, held);
  process_t hog(argv);
  ASSERT_TRUE(wait_all({&hog, &a_->process(), &b_->process(), quillon_.get()},
                       [&] { return process_t::count(hog.out(), ": error 43\n") >= refused; }))
      << hog.out() << a_->process().err().substr(0, 4000);
  ASSERT_TRUE(wait_all({&hog, &a_->process(), &b_->process(), quillon_.get()},
                       [&] { return process_t::count(quillon_->out(), "fault: silence") >= running; }))
      << quillon_->out();

  process_t other({scan_client_file(), "--socket", a_->adaptor(), "--timeout", "60", clean});
  ASSERT_TRUE(wait_all({&other, &hog, &a_->process(), &b_->process(), quillon_.get()},
                       [&] { return process_t::count(other.out(), "\n") >= 1; }))
      << other.out() << hog.out();
  EXPECT_EQ(other.out(), "scan-client: " + clean + ": clean\n");
  // Of the first client's scans, only the refused ones have been answered.
  EXPECT_EQ(process_t::count(hog.out(), "\n"), refused) << hog.out();
  EXPECT_EQ(process_t::count(hog.out(), ": error 43\n"), refused) << hog.out();

  // Its queue goes with it: a scan after it left has every turn it needs.
  hog.signal(SIGTERM);
  hog.wait_exit();
  EXPECT_EQ(scan(a_->adaptor(), {clean, clean}),
            "scan-client: " + clean + ": clean\nscan-client: " + clean + ": clean\nstatus 0\n")
      << a_->transcript().substr(0, 4000);
  EXPECT_TRUE(wait_all({&a_->process()}, [&] {
    return process_t::count(a_->process().err(), "Warning: ENGINE channel uplink: refusing scans: a local client has 4096 waiting") >= 1;
  })) << a_->process().err().substr(0, 4000);
}

// Scans have no deadline: two connections holding all the turns they may
// with scans that never end still leave a turn to a third client.
TEST_F(engine_scan, two_clients_holding_their_most_turns_leave_one_to_a_third)
{
  const std::string held = files_.write("held.txt", "QUILLON-FAULT:silence\n");
  const std::string clean = files_.write("clean.txt", "nothing here\n");
  std::vector<std::string> argv = {scan_client_file(), "--socket", a_->adaptor(), "--timeout", "300"};
  argv.insert(argv.end(), 200, held);
  process_t first(argv), second(argv);
  const std::vector<process_t*> all = {&first, &second, &a_->process(), &b_->process(), quillon_.get()};
  // The first holds 128, the second the rest of the 192 turns not kept back.
  ASSERT_TRUE(wait_all(all, [&] { return process_t::count(quillon_->out(), "fault: silence") >= 192; }))
      << quillon_->out();

  process_t third({scan_client_file(), "--socket", a_->adaptor(), "--timeout", "60", clean});
  std::vector<process_t*> with_third = all;
  with_third.push_back(&third);
  ASSERT_TRUE(wait_all(with_third, [&] { return process_t::count(third.out(), "\n") >= 1; })) << third.out();
  EXPECT_EQ(third.out(), "scan-client: " + clean + ": clean\n");
  EXPECT_EQ(process_t::count(first.out() + second.out(), "\n"), 0u);
}

// Clients with thousands of scans of the longest paths waiting behind scans
// that never end: what the waiting scans held goes back to the system once
// their clients leave.
TEST_F(engine_scan, the_memory_of_waiting_scans_returns_when_their_clients_leave)
{
  // The sanitizer's allocator holds freed memory back on purpose.
  if (!resident_sizes_checked) GTEST_SKIP() << "freed memory stays with the sanitizer";
  const pid_t daemon = started_daemon_pid(a_->process(), daemon_file());
  ASSERT_GT(daemon, 0);
  const std::string held = files_.write("held.txt", "QUILLON-FAULT:silence\n");
  std::string dir = files_.path();
  while (dir.size() < 3800) dir += "/" + std::string(200, 'd');
  std::filesystem::create_directories(dir);
  // The longest path a scan may name.
  const std::string longest = dir + "/" + std::string(4094 - dir.size(), 'f');
  std::ofstream(longest) << "QUILLON-FAULT:silence\n";
  const std::size_t before = heap_bytes(daemon);
  ASSERT_GT(before, 0u);

  std::vector<std::unique_ptr<process_t>> clients;
  std::vector<process_t*> all = {&a_->process(), &b_->process(), quillon_.get()};
  auto start = [&](std::size_t count, const std::string& path) {
    std::vector<std::string> argv = {scan_client_file(), "--socket", a_->adaptor(), "--timeout", "300"};
    argv.insert(argv.end(), count, path);
    clients.push_back(std::make_unique<process_t>(argv));
    all.push_back(clients.back().get());
  };
  // Every scan the node read, as it logs them, and every one the engine holds.
  occurrences_t held_read(": scan " + held + "\n"), longest_read(": scan " + longest + "\n");
  occurrences_t engine_holds("fault: silence");
  const auto answered = [&] {
    std::size_t lines = 0;
    for (const auto& client : clients) lines += process_t::count(client->out(), "\n");
    return lines;
  };

  // Two hold the 192 turns not kept back, each with scans waiting behind
  // them; only then come the 19 that take one reserved turn each and leave
  // 7961 scans of the longest path waiting, within the node's 8192 with the
  // 208 the two have waiting.
  constexpr std::size_t holders = 2, held_scans = 200, others = 19, other_scans = 420;
  for (std::size_t i = 0; i < holders; ++i) start(held_scans, held);
  ASSERT_TRUE(wait_all(all, [&] {
    return held_read(a_->process().err()) == holders * held_scans && engine_holds(quillon_->out()) >= 192;
  })) << held_read(a_->process().err()) << " scans read, " << engine_holds(quillon_->out()) << " at the engine";
  // One after another: thousands of scans read at once would keep the
  // node's loop from its link long enough, on a loaded machine, to miss the
  // uplink's keep-alive.
  for (std::size_t i = 1; i <= others; ++i) {
    start(other_scans, longest);
    ASSERT_TRUE(wait_all(all, [&] { return longest_read(a_->process().err()) == i * other_scans; }))
        << longest_read(a_->process().err()) << " scans read";
  }
  ASSERT_TRUE(wait_all(all, [&] { return engine_holds(quillon_->out()) >= 192 + others; }))
      << engine_holds(quillon_->out()) << " at the engine";
  // None was refused: all that did not get a turn wait.
  ASSERT_EQ(answered(), 0u) << [&] {
    std::string out;
    for (const auto& client : clients) out += client->out().substr(0, 200) + "\n";
    // The nodes' warnings and errors, each cut short: the scans' paths are long.
    for (process_t* node : {&a_->process(), &b_->process()}) {
      std::istringstream lines(node->err());
      std::size_t kept = 0;
      for (std::string line; std::getline(lines, line) && kept < 40;) {
        if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0 || line.find("error") != std::string::npos) {
          out += line.substr(0, 300) + "\n";
          ++kept;
        }
      }
    }
    return out;
  }();

  // 7961 waiting scans hold two copies each of a path of 4094 bytes, 62 MiB
  // at the least: most of it must show, and far more than may stay below.
  const std::size_t waiting = heap_bytes(daemon);
  std::cout << "waiting scans: heap " << (before >> 20) << " MiB before, " << (waiting >> 20) << " MiB with them"
            << std::endl;
  ASSERT_GE(waiting, before + (48 << 20)) << waiting << " bytes, " << before << " before";
  for (auto& client : clients) client->signal(SIGTERM);
  for (auto& client : clients) client->wait_exit();
  EXPECT_TRUE(wait_all({&a_->process(), &b_->process(), quillon_.get()},
                       [&] { return heap_bytes(daemon) <= before + (24 << 20); }))
      << heap_bytes(daemon) << " bytes, " << before << " before";
}

}  // namespace
}  // namespace vx::test
