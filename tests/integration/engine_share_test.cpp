// The real zelta-vexad serving ENGINE under the stand-in OrsaD while peers
// fill its aux sessions: links from several node ids, each asking for all the
// aux sessions a link may hold, take what their shares give them; a
// requesting node (another real daemon) then has a burst of files scanned
// through it, and every scan succeeds.
#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "io/descriptor_limit.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/startup_gate.hpp"

namespace vx::test {
namespace {

using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;

// Links that each open one ENGINE channel, start `per_link` aux sessions on
// it and then subscribe to the engine information: the Info that answers
// comes after the node has handled every start, so a link has settled when
// it arrives. Runs on its own thread and event loop; the counts are read from
// the test's thread. The links stay, holding what they were given, until the
// object goes.
class aux_hoarder_t {
public:
  aux_hoarder_t(unsigned short port, std::size_t per_link)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port), per_link_(per_link)
  {
  }

  ~aux_hoarder_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  // Opens `count` links as node `id`, all proving one key of their own.
  void open(node_id_t id, std::size_t count)
  {
    started_ += count;
    auto key = vx::link::make_link_key();
    thread_.post([this, id, key, count] {
      for (std::size_t i = 0; i < count; ++i) links_.emplace_back(thread_.io(), id, key, *this).start(endpoint_);
    });
  }

  bool settled() const { return refused_ + informed_ == started_; }
  std::size_t refused() const { return refused_; }
  std::size_t informed() const { return informed_; }
  // Aux sessions the node refused, over all links.
  std::size_t alarms() const { return alarms_; }

private:
  class one_link_t : public peer_link_t {
  public:
    one_link_t(boost::asio::io_context& io, node_id_t id, const peer_key_t& key, aux_hoarder_t& hoarder)
        : peer_link_t(io, peer_credentials(id, key), channel::engine::channel_type()),
          sourced_(io, peer_credentials(id, key), channel::engine::channel_type()),
          hoarder_(hoarder)
    {
      for (std::size_t i = 0; i < hoarder.per_link_; ++i) {
        channel::engine::ClientMessage message;
        message.mutable_aux()->set_id("h" + std::to_string(i));
        message.mutable_aux()->mutable_start_session()->set_file_size(100);
        messages_.push_back(message.SerializeAsString());
      }
      channel::engine::ClientMessage subscribe;
      subscribe.mutable_subscribe();
      messages_.push_back(subscribe.SerializeAsString());
    }

    void start(const tcp::endpoint& endpoint)
    {
      // From a source of its own: the node shares the peers' descriptors by
      // source, and the requesting node connects from 127.0.0.1.
      sourced_.open(boost::asio::ip::make_address(hoarder_source), endpoint,
                    [this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) {
          ++hoarder_.refused_;
          return;
        }
        stream_ = std::move(stream);
        send_all(*stream_, messages_);
        receive_all(*stream_, [this](boost::asio::const_buffer data) {
          const auto message =
              channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()));
          if (message.has_aux() && message.aux().has_alarm()) ++hoarder_.alarms_;
          if (message.has_info() && !informed_) {
            informed_ = true;
            ++hoarder_.informed_;
          }
        });
      });
    }

  private:
    static constexpr const char* hoarder_source = "127.0.0.2";

    sourced_link_t sourced_;
    aux_hoarder_t& hoarder_;
    std::vector<std::string> messages_;
    std::unique_ptr<io::message_stream_t> stream_;
    bool informed_ = false;
  };

  tcp::endpoint endpoint_;
  std::size_t per_link_;
  peer_thread_t thread_;
  std::list<one_link_t> links_;
  std::size_t started_ = 0;
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> informed_{0};
  std::atomic<std::size_t> alarms_{0};
};

std::string share_quillon_program() { return build_dir() + "/testbed/quillon/quillon"; }

std::size_t aux_files_in(const std::string& dir)
{
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Info keeps the pipes from filling while the test waits on other processes.
std::string share_node_config(const std::string& extra)
{
  return "log_level: LOG_LEVEL_INFO\n"
         "actual_log { type: STDERR }\n"
         "engine_channel: true\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "temp_dir: \"@DIR@/tmp\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

// Node a: the daemon serving ENGINE at a port on a stand-in Quillon of its own.
struct engine_serving_t {
  temp_dir_t stand_ins;
  std::optional<process_t> quillon;
  std::optional<stand_in_run_t> node;
};

// Starts node a at `port`; a fatal failure ends the calling test.
void start_engine_serving(engine_serving_t& serving, unsigned short port)
{
  const temp_dir_t& stand_ins = serving.stand_ins;
  process_t& quillon = serving.quillon.emplace(
      std::vector<std::string>{share_quillon_program(), "--socket", stand_ins.path() + "/quillon.sock"});
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  const std::string quillon_info = stand_ins.write(
      "quillon.appinfo",
      "app: APP_QUILLON pid: 10\n"
      "[zt.ql_info] { core_engine_version: \"8.1\" base_stamp: 20261214 max_forks: 4 core_fingerprint: \"CORE\" "
      "api_version: 3 }\n");
  stand_in_run_t& a = serving.node.emplace(
      share_node_config(serving_config("127.0.0.1", port)),
      std::vector<std::string>{"--ql-socket", stand_ins.path() + "/quillon.sock", "--appinfo", quillon_info});
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  ASSERT_TRUE(a.process().wait_for_err("Notice: ENGINE channel: enabled")) << a.err();
}

// Starts node b, which asks node a at `port` for its scans; a fatal failure
// ends the calling test.
void start_engine_requesting(std::optional<stand_in_run_t>& requesting, unsigned short port)
{
  stand_in_run_t& b = requesting.emplace(
      share_node_config("engine_uplink { socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n"));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  ASSERT_TRUE(b.process().wait_for_err("Notice: ENGINE channel: enabled")) << b.err();
}

// One scan client with `count` clean files in `files`, all scanned at once
// through node b's adaptor; `expected` gets the line each scan should answer.
process_t start_scan_burst(const temp_dir_t& files, const std::string& b_dir, std::size_t count,
                           std::vector<std::string>& expected)
{
  std::vector<std::string> argv = {build_dir() + "/testbed/scan_client/scan-client", "--socket",
                                   b_dir + "/quillon-adaptor.sock", "--timeout", "60"};
  for (std::size_t n = 0; n < count; ++n) {
    const std::string file = files.write("clean" + std::to_string(n) + ".txt", std::string(3000 + n, 'c'));
    argv.push_back(file);
    expected.push_back("scan-client: " + file + ": clean");
  }
  return process_t(argv);
}

TEST(engine_share, peers_holding_their_aux_shares_leave_another_nodes_scans_served)
{
  // Node a serves ENGINE on its stand-in Quillon.
  const unsigned short port = free_port();
  engine_serving_t serving;
  ASSERT_NO_FATAL_FAILURE(start_engine_serving(serving, port));
  stand_in_run_t& a = *serving.node;
  // Every aux file holds a descriptor: the limit must leave the node's aux
  // bound below the half of the peers' share that aux files may take.
  const pid_t daemon = a.daemon_pid();
  ASSERT_GT(daemon, 0);
  rlimit limit{};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &limit), 0);
  const std::size_t aux_room =
      vx::io::descriptor_ceiling(limit.rlim_cur, vx::link::peer_descriptor_reserve) /
      channel::engine::aux_descriptor_divisor;
  if (aux_room < channel::engine::max_node_aux_sessions + 512)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " too low for the node's aux sessions";

  const std::string a_temp = a.dir() + "/tmp";
  const std::size_t files_before = aux_files_in(a_temp);

  // Node b asks node a for its scans.
  std::optional<stand_in_run_t> requesting;
  ASSERT_NO_FATAL_FAILURE(start_engine_requesting(requesting, port));
  stand_in_run_t& b = *requesting;

  // Four node ids, each with as many links as a node id may hold, each link
  // asking for all the aux sessions a link may hold: far more than the node
  // keeps for all links together.
  constexpr std::size_t peers = 4, links_per_peer = 8;
  aux_hoarder_t hoarder(port, channel::engine::max_link_aux_sessions);
  // One node id at a time: more handshakes at once from one address would
  // be refused.
  for (std::uint32_t n = 0; n < peers; ++n) {
    hoarder.open(node_id_t{0x5A4E0000 + n}, links_per_peer);
    ASSERT_TRUE(a.process().wait_until([&] { return hoarder.settled(); }))
        << hoarder.informed() << " settled, " << hoarder.refused() << " refused\n" << a.out() << a.err();
  }
  ASSERT_EQ(hoarder.informed(), peers * links_per_peer);
  // The links took what their shares gave them and were refused the rest.
  const std::size_t held = peers * links_per_peer * channel::engine::max_link_aux_sessions - hoarder.alarms();
  EXPECT_GT(hoarder.alarms(), 0u);
  EXPECT_LE(held, channel::engine::max_node_aux_sessions);
  EXPECT_EQ(aux_files_in(a_temp), files_before + held);
  EXPECT_TRUE(a.process().wait_for_err("aux sessions, more than its share of the ")) << a.err();

  // A burst of scans from node b, all at once: every one is served.
  temp_dir_t files;
  std::vector<std::string> expected;
  process_t burst = start_scan_burst(files, b.dir(), 30, expected);
  EXPECT_EQ(burst.wait_exit(), 0) << burst.out() << burst.err() << b.err();
  std::vector<std::string> got = lines_of(burst.out());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << b.err();

  // Node b's aux sessions end with its scans; the hoarding links still hold
  // their shares.
  EXPECT_TRUE(a.process().wait_until([&] { return aux_files_in(a_temp) == files_before + held; }))
      << aux_files_in(a_temp) << " files, " << files_before + held << " expected";

  expect_clean_stop(b);
  expect_clean_stop(a);
}

// The descriptors, not the node's aux bound, are what a hoarding peer meets
// first when the daemon's descriptor limit is low (a common soft limit is
// 1024): the links' shares must hold within the descriptors aux files may
// take, or one peer takes them all and another node's scans fail. One node
// id with all its links each asks for every aux session a link may hold;
// node b then has a burst of files scanned, each scan an aux session of its
// own.
struct descriptor_case_t {
  rlim_t limit;        // the daemon's soft RLIMIT_NOFILE, set once it runs
  std::size_t burst;   // node b's scans, all in flight at once
};

class engine_share_descriptors : public ::testing::TestWithParam<descriptor_case_t> {};

TEST_P(engine_share_descriptors, one_peer_filling_the_descriptor_room_leaves_another_nodes_scans_served)
{
  const descriptor_case_t& c = GetParam();
  const unsigned short port = free_port();
  engine_serving_t serving;
  ASSERT_NO_FATAL_FAILURE(start_engine_serving(serving, port));
  stand_in_run_t& a = *serving.node;
  const pid_t daemon = a.daemon_pid();
  ASSERT_GT(daemon, 0);
  rlimit limit{};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &limit), 0);
  if (limit.rlim_max < c.limit) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max << " below " << c.limit;
  limit.rlim_cur = c.limit;
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0);

  const std::string a_temp = a.dir() + "/tmp";
  const std::size_t files_before = aux_files_in(a_temp);
  std::optional<stand_in_run_t> requesting;
  ASSERT_NO_FATAL_FAILURE(start_engine_requesting(requesting, port));
  stand_in_run_t& b = *requesting;

  std::optional<aux_hoarder_t> hoarding(std::in_place, port, channel::engine::max_link_aux_sessions);
  aux_hoarder_t& hoarder = *hoarding;
  hoarder.open(node_id_t{0x5A4E0100}, vx::link::max_links_per_key);
  ASSERT_TRUE(a.process().wait_until([&] { return hoarder.settled(); }))
      << hoarder.informed() << " settled, " << hoarder.refused() << " refused\n" << a.err();
  ASSERT_EQ(hoarder.informed(), vx::link::max_links_per_key);
  const std::size_t held = vx::link::max_links_per_key * channel::engine::max_link_aux_sessions - hoarder.alarms();
  const std::size_t by_descriptors = process_t::count(a.err(), "the descriptors left are reserved");
  std::cerr << "limit " << c.limit << ": the peer holds " << held << " aux sessions, refused " << hoarder.alarms()
            << " (" << by_descriptors << " logged for descriptors), " << aux_files_in(a_temp) - files_before
            << " aux files\n";

  temp_dir_t files;
  std::vector<std::string> expected;
  process_t burst = start_scan_burst(files, b.dir(), c.burst, expected);
  burst.wait_exit();
  std::vector<std::string> got = lines_of(burst.out());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> clean;
  std::set_intersection(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(clean));
  std::cerr << "limit " << c.limit << ": node b's scans clean " << clean.size() << " of " << c.burst << "\n";
  EXPECT_EQ(got, expected) << burst.err() << b.err();

  // The peer's links go: every aux file it held goes with them.
  hoarding.reset();
  EXPECT_TRUE(a.process().wait_until([&] { return aux_files_in(a_temp) == files_before; }))
      << aux_files_in(a_temp) << " files, " << files_before << " expected";

  expect_clean_stop(b);
  expect_clean_stop(a);
}

INSTANTIATE_TEST_SUITE_P(limits, engine_share_descriptors,
                         ::testing::Values(descriptor_case_t{1024, 8}, descriptor_case_t{4096, 30}),
                         [](const auto& info) { return "limit_" + std::to_string(info.param.limit); });

}  // namespace
}  // namespace vx::test
