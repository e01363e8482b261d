// The real zelta-vexad serving ENGINE under the stand-in OrsaD while peers
// fill its aux sessions: links from other loopback sources, a new key for
// each, each asking for all the aux sessions a link may hold, take what their
// sources' shares give them; a requesting node (another real daemon, from
// 127.0.0.1) then has a burst of files scanned through it, and every scan
// succeeds.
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

// Links from one loopback source, each proving a key of its own, that each
// open one ENGINE channel, start `per_link` aux sessions on it and then
// subscribe to the engine information: the Info that answers comes after the
// node has handled every start, so a link has settled when it arrives. Runs
// on its own thread and event loop; the counts are read from the test's
// thread. The links stay, holding what they were given, until the object
// goes.
class aux_hoarder_t {
public:
  aux_hoarder_t(unsigned short port, const std::string& source, std::size_t per_link)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port),
        source_(boost::asio::ip::make_address(source)),
        per_link_(per_link)
  {
  }

  ~aux_hoarder_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  // Opens `count` more links as node `id`, each with a new key.
  void open(node_id_t id, std::size_t count)
  {
    started_ += count;
    auto keys = keys_of_one_modulus(count);
    thread_.post([this, id, keys] {
      for (const auto& key : keys) links_.emplace_back(thread_.io(), id, key, *this).start(source_, endpoint_);
    });
  }

  bool settled() const { return refused_ + informed_ == started_; }
  std::size_t refused() const { return refused_; }
  std::size_t informed() const { return informed_; }
  // Aux sessions the node refused, over all links.
  std::size_t alarms() const { return alarms_; }
  // Aux sessions the links hold.
  std::size_t held() const { return informed_ * per_link_ - alarms_; }

private:
  class one_link_t : public sourced_link_t {
  public:
    one_link_t(boost::asio::io_context& io, node_id_t id, const peer_key_t& key, aux_hoarder_t& hoarder)
        : sourced_link_t(io, peer_credentials(id, key), channel::engine::channel_type()), hoarder_(hoarder)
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

    void start(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
    {
      open(source, endpoint, [this](std::unique_ptr<io::message_stream_t> stream) {
        if (!stream) {
          ++hoarder_.refused_;
          return;
        }
        stream_ = std::move(stream);
        send_all();
        receive();
      });
    }

  private:
    // Every message in one go; they stay until the link goes.
    void send_all()
    {
      std::list<boost::asio::const_buffer> buffers;
      for (const auto& message : messages_) buffers.push_back(boost::asio::buffer(message));
      stream_->send(std::move(buffers), wrap([](std::exception_ptr) {}));
    }

    void receive()
    {
      stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer data) {
        if (error) return;
        const auto message =
            channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()));
        if (message.has_aux() && message.aux().has_alarm()) ++hoarder_.alarms_;
        if (message.has_info() && !informed_) {
          informed_ = true;
          ++hoarder_.informed_;
        }
        receive();
      }));
    }

    aux_hoarder_t& hoarder_;
    std::vector<std::string> messages_;
    std::unique_ptr<io::message_stream_t> stream_;
    bool informed_ = false;
  };

  tcp::endpoint endpoint_;
  boost::asio::ip::address source_;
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

// Starts node a at `port` (by `launcher`, if any); a fatal failure ends the
// calling test.
void start_engine_serving(engine_serving_t& serving, unsigned short port, const std::string& launcher = {})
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
      std::vector<std::string>{"--ql-socket", stand_ins.path() + "/quillon.sock", "--appinfo", quillon_info},
      launcher.empty() ? daemon_file() : launcher);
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

// Node b's `count` clean files scanned all at once: every one is answered
// clean.
void expect_burst_served(stand_in_run_t& b, std::size_t count)
{
  temp_dir_t files;
  std::vector<std::string> expected;
  process_t burst = start_scan_burst(files, b.dir(), count, expected);
  EXPECT_EQ(burst.wait_exit(), 0) << burst.out() << burst.err() << b.err();
  std::vector<std::string> got = lines_of(burst.out());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << b.err();
}

// Node b, from 127.0.0.1, asks node a at `port` for a burst of `count` scans,
// all answered clean, and stops.
void expect_another_node_served(unsigned short port, std::size_t count)
{
  std::optional<stand_in_run_t> requesting;
  ASSERT_NO_FATAL_FAILURE(start_engine_requesting(requesting, port));
  expect_burst_served(*requesting, count);
  expect_clean_stop(*requesting);
}

TEST(engine_share, sources_holding_their_aux_shares_over_many_links_leave_another_nodes_scans_served)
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
      vx::io::peer_descriptor_part(limit.rlim_cur, vx::link::peer_descriptor_reserve) /
      channel::engine::aux_descriptor_divisor;
  if (aux_room < channel::engine::max_node_aux_sessions + 512)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " too low for the node's aux sessions";

  const std::string a_temp = a.dir() + "/tmp";
  const std::size_t files_before = aux_files_in(a_temp);

  // Node b asks node a for its scans.
  std::optional<stand_in_run_t> requesting;
  ASSERT_NO_FATAL_FAILURE(start_engine_requesting(requesting, port));
  stand_in_run_t& b = *requesting;

  // One source over 64 links, a new key for each, and another over 16, each
  // link asking for all the aux sessions a link may hold: with links as the
  // parties they would fill the node, the reserve included, and node b would
  // get none.
  struct flood_t {
    const char* source;
    std::size_t links;
  };
  constexpr flood_t floods[] = {{"127.0.0.2", 64}, {"127.0.0.3", 16}};
  std::list<aux_hoarder_t> hoarders;
  std::size_t held = 0;
  for (const flood_t& flood : floods) {
    aux_hoarder_t& hoarder = hoarders.emplace_back(port, flood.source, channel::engine::max_link_aux_sessions);
    // 16 at a time: more handshakes at once from one source would be refused.
    for (std::size_t opened = 0; opened < flood.links; opened += 16) {
      hoarder.open(node_id_t{static_cast<std::uint32_t>(0x5A4E0000 + opened)}, 16);
      ASSERT_TRUE(a.process().wait_until([&] { return hoarder.settled(); }))
          << hoarder.informed() << " settled, " << hoarder.refused() << " refused\n" << a.out() << a.err();
    }
    ASSERT_EQ(hoarder.informed(), flood.links);
    // The source's links took one source's bound together, whatever their
    // number, and were refused the rest.
    EXPECT_GT(hoarder.alarms(), 0u);
    EXPECT_LE(hoarder.held(), channel::engine::max_source_aux_sessions) << flood.source;
    held += hoarder.held();
  }
  EXPECT_LE(held, channel::engine::max_node_aux_sessions);
  EXPECT_EQ(aux_files_in(a_temp), files_before + held);
  EXPECT_TRUE(a.process().wait_for_err(": the source has " + std::to_string(channel::engine::max_source_aux_sessions) +
                                       " aux sessions open, the most it may"))
      << a.err();

  // A burst of scans from node b, all at once: every one is served.
  expect_burst_served(b, 30);

  // Node b's aux sessions end with its scans; the hoarding sources still
  // hold their shares.
  EXPECT_TRUE(a.process().wait_until([&] { return aux_files_in(a_temp) == files_before + held; }))
      << aux_files_in(a_temp) << " files, " << files_before + held << " expected";

  expect_clean_stop(b);
  expect_clean_stop(a);
}

// Under hard and soft descriptor limits of 2048, one source's links holding
// all the aux files they may and fifteen more sources linking until they are
// refused hold every descriptor peers may have; another node, from a source
// of its own, still links and has its scans served.
TEST(engine_share, aux_files_and_links_of_many_sources_under_a_limit_of_2048_leave_another_node_its_scans)
{
  constexpr std::size_t limit = 2048;
  temp_dir_t launcher_dir;
  const std::string launcher = low_limit_launcher(launcher_dir, limit);
  if (launcher.empty()) GTEST_SKIP() << "no prlimit";
  const unsigned short port = free_port();
  engine_serving_t serving;
  ASSERT_NO_FATAL_FAILURE(start_engine_serving(serving, port, launcher));
  stand_in_run_t& a = *serving.node;

  constexpr std::size_t wave = vx::link::max_handshakes_per_source;
  std::list<aux_hoarder_t> sources;
  // Opens links from `source` in waves, a new key for each, until one is
  // refused or `most` are open.
  auto fill = [&](const std::string& source, std::size_t per_link, std::size_t most, std::uint32_t id) {
    aux_hoarder_t& links = sources.emplace_back(port, source, per_link);
    while (links.refused() == 0 && links.informed() < most) {
      links.open(node_id_t{id}, std::min(wave, most - links.informed()));
      if (!a.process().wait_until([&] { return links.settled(); })) return false;
    }
    return true;
  };
  // As in the fault: one source's 8 links asking for every aux session they
  // may hold, then links of 15 other sources.
  ASSERT_TRUE(fill("127.0.0.2", channel::engine::max_link_aux_sessions, 8, 0x5A4E0200)) << a.err();
  for (std::uint32_t s = 0; s < 15; ++s)
    ASSERT_TRUE(fill("127.0.0." + std::to_string(3 + s), 0, vx::link::max_accepted_links, 0x5A4E0300 + s))
        << "source " << s << "\n" << a.err();
  std::size_t links = 0;
  for (const aux_hoarder_t& source : sources) links += source.informed();
  std::cerr << "limit " << limit << ": " << links << " links, " << sources.front().held() << " aux sessions of "
            << "the first source\n";
  EXPECT_TRUE(a.process().wait_for_err("its source holds its share of the descriptors left to peers")) << a.err();

  expect_another_node_served(port, 8);
  sources.clear();
  expect_clean_stop(a);
}

// Under hard and soft descriptor limits of 1024 the aux sessions the
// descriptors allow run out first: twenty sources with one link each, each
// asking for every aux session a link may hold, fill them and their
// reserve; another node, from a source of its own, still has its scans
// served, each aux session in the place of one of the source holding most.
TEST(engine_share, sources_filling_the_aux_sessions_a_limit_of_1024_allows_leave_another_node_its_scans)
{
  temp_dir_t launcher_dir;
  const std::string launcher = low_limit_launcher(launcher_dir, 1024);
  if (launcher.empty()) GTEST_SKIP() << "no prlimit";
  const unsigned short port = free_port();
  engine_serving_t serving;
  ASSERT_NO_FATAL_FAILURE(start_engine_serving(serving, port, launcher));
  stand_in_run_t& a = *serving.node;

  std::list<aux_hoarder_t> sources;
  std::size_t held = 0;
  for (std::uint32_t s = 0; s < 20; ++s) {
    aux_hoarder_t& source =
        sources.emplace_back(port, "127.0.0." + std::to_string(2 + s), channel::engine::max_link_aux_sessions);
    source.open(node_id_t{0x5A4E0400 + s}, 1);
    ASSERT_TRUE(a.process().wait_until([&] { return source.settled(); })) << a.err();
    ASSERT_EQ(source.informed(), 1u) << "source " << s;
  }
  for (const aux_hoarder_t& source : sources) held += source.held();
  std::cerr << "20 sources hold " << held << " aux sessions\n";
  EXPECT_TRUE(a.process().wait_for_err("the most, and ENGINE channel client ")) << a.err();

  // As many scans at once as node b's guaranteed share of aux sessions at 1024.
  expect_another_node_served(port, 8);
  sources.clear();
  expect_clean_stop(a);
}

// The descriptors, not the node's aux bound, are what a hoarding peer meets
// first when the daemon's descriptor limit is low (a common soft limit is
// 1024): the links' shares must hold within the descriptors aux files may
// take, or one peer takes them all and another node's scans fail. One node
// id from another source with all its links each asks for every aux session
// a link may hold;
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

  std::optional<aux_hoarder_t> hoarding(std::in_place, port, "127.0.0.2", channel::engine::max_link_aux_sessions);
  aux_hoarder_t& hoarder = *hoarding;
  hoarder.open(node_id_t{0x5A4E0100}, vx::link::max_links_per_key);
  ASSERT_TRUE(a.process().wait_until([&] { return hoarder.settled(); }))
      << hoarder.informed() << " settled, " << hoarder.refused() << " refused\n" << a.err();
  ASSERT_EQ(hoarder.informed(), vx::link::max_links_per_key);
  const std::size_t held = hoarder.held();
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
