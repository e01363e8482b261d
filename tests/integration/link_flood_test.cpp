// The real zelta-vexad under the stand-in OrsaD, with 256 descriptors,
// against peers that open many links, proving one key and several,
// each link filling its ENGINE bounds with aux sessions. Links past the
// bounds are refused once their node is known; aux files leave room for new
// links, so links of new keys still come up; OrsaD, a local FILE check
// and a local Quillon adaptor scan (through the node's own uplink) are served
// throughout, and the descriptors stay below the reserve.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/link_key.hpp"
#include "vx/link/startup_gate.hpp"

#include "vx/channel/engine/link_bounds.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;

// What each link of the flood asks for: one aux session past the link's bound.
constexpr std::size_t flood_aux_per_link = 256 + 1;
constexpr rlim_t flood_descriptor_limit = 256;

// Links from node ids of the test's choosing, each with one ENGINE channel
// that starts aux sessions past the link's bound and counts the alarms it
// gets back. Runs on its own thread and event loop; the counts are read from
// the test's thread.
class link_flood_t {
public:
  explicit link_flood_t(unsigned short port) : endpoint_(boost::asio::ip::address_v4::loopback(), port) {}

  // The links go on their own loop, then the loop stops.
  ~link_flood_t()
  {
    thread_.stop([this] { links_.clear(); });
  }

  // Opens `count` links as node `id`, each proving `key`.
  void open(node_id_t id, const peer_key_t& key, std::size_t count)
  {
    started_ += count;
    thread_.post([this, id, key, count] {
      for (std::size_t i = 0; i < count; ++i) links_.emplace_back(thread_.io(), id, key, *this).start(endpoint_);
    });
  }

  std::size_t started() const { return started_; }
  // Links whose channel opened, and of those the ones that got an alarm.
  std::size_t opened() const { return opened_; }
  std::size_t alarmed() const { return alarmed_; }
  // Links that could not open a channel.
  std::size_t refused() const { return refused_; }
  // Every link has been refused or has had an answer past its aux bound.
  bool settled() const { return refused_ + alarmed_ == started_; }

private:
  class one_link_t : public peer_link_t {
  public:
    one_link_t(boost::asio::io_context& io, node_id_t id, const peer_key_t& key, link_flood_t& flood)
        : peer_link_t(io, peer_credentials(id, key), channel::engine::channel_type()), flood_(flood)
    {
      for (std::size_t i = 0; i < flood_aux_per_link; ++i) {
        channel::engine::ClientMessage message;
        message.mutable_aux()->set_id("a" + std::to_string(i));
        message.mutable_aux()->mutable_start_session()->set_file_size(100);
        messages_.push_back(message.SerializeAsString());
      }
    }

    void start(const tcp::endpoint& endpoint)
    {
      open_channel(endpoint, [this](auto failure, std::unique_ptr<io::message_stream_t> stream) {
        if (failure) {
          ++flood_.refused_;
          return;
        }
        ++flood_.opened_;
        stream_ = std::move(stream);
        send_all(*stream_, messages_);
        receive_all(*stream_, [this](boost::asio::const_buffer data) {
          const auto message =
              channel::engine::parse_uplink_message(data.data(), static_cast<std::uint32_t>(data.size()));
          if (message.has_aux() && message.aux().has_alarm() && !alarmed_) {
            alarmed_ = true;
            ++flood_.alarmed_;
          }
        });
      });
    }

  private:

    link_flood_t& flood_;
    std::vector<std::string> messages_;
    std::unique_ptr<io::message_stream_t> stream_;
    bool alarmed_ = false;
  };

  tcp::endpoint endpoint_;
  peer_thread_t thread_;
  std::list<one_link_t> links_;
  std::size_t started_ = 0;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> alarmed_{0};
  std::atomic<std::size_t> refused_{0};
};

std::string quillon_program() { return build_dir() + "/testbed/quillon/quillon"; }

std::string scan_once(const std::string& socket, const std::string& file)
{
  process_t tool({build_dir() + "/testbed/scan_client/scan-client", "--socket", socket, "--timeout", "60", file});
  const auto status = tool.wait_exit();
  return tool.out() + tool.err() + "status " + (status ? std::to_string(*status) : "none") + "\n";
}

// Info keeps the pipes from filling while the test waits on other processes.
std::string flood_node_config(const std::string& extra)
{
  return "log_level: LOG_LEVEL_INFO\n"
         "actual_log { type: STDERR }\n"
         "file_channel_socket_path: \"@DIR@/file.sock\"\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
         "temp_dir: \"@DIR@/tmp\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

TEST(link_flood, many_links_full_of_aux_sessions_leave_the_node_serving_within_its_descriptors)
{
  temp_dir_t stand_ins;
  process_t quillon({quillon_program(), "--socket", stand_ins.path() + "/quillon.sock"});
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  process_t pellow({pellow_file(), "--socket", stand_ins.path() + "/pellow.sock"});
  ASSERT_TRUE(pellow.wait_for_out("pellow: listening at ")) << pellow.out() << pellow.err();
  const std::string quillon_info = stand_ins.write(
      "quillon.appinfo",
      "app: APP_QUILLON pid: 10\n"
      "[zt.ql_info] { core_engine_version: \"8.1\" base_stamp: 20261214 max_forks: 4 core_fingerprint: \"CORE\" "
      "api_version: 3 }\n");

  // The flooded node's own scans go to an uplink of its own, over a link it
  // opens itself.
  const unsigned short uplink_port = free_port();
  stand_in_run_t uplink(flood_node_config("engine_channel: true\n" + serving_config("127.0.0.1", uplink_port)),
                        {"--ql-socket", stand_ins.path() + "/quillon.sock", "--appinfo", quillon_info});
  ASSERT_TRUE(uplink.process().wait_for_err("Notice: ENGINE channel: enabled")) << uplink.err();

  // The flooded node serves ENGINE and FILE.
  const unsigned short port = free_port();
  stand_in_run_t serving(flood_node_config("engine_channel: true\nfile_channel: true\n" +
                                           serving_config("127.0.0.1", port) +
                                           "engine_uplink { socket { address: \"127.0.0.1\" port: " +
                                           std::to_string(uplink_port) + " } }\n"),
                         {"--ql-socket", stand_ins.path() + "/quillon.sock", "--appinfo", quillon_info,
                          "--pellow-socket", stand_ins.path() + "/pellow.sock"});
  ASSERT_TRUE(serving.process().wait_for_err(ready_line)) << serving.err();
  ASSERT_TRUE(serving.process().wait_for_err("Notice: ENGINE channel: enabled")) << serving.err();
  const pid_t daemon = serving.daemon_pid();
  ASSERT_GT(daemon, 0);
  const rlimit lowered{flood_descriptor_limit, flood_descriptor_limit};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr), 0);
  const std::size_t ceiling = vx::link::startup_gate_t().descriptor_ceiling(flood_descriptor_limit);

  // A local client of the flooded node scans through its Quillon adaptor.
  temp_dir_t files;
  const std::string clean = files.write("clean.txt", std::string(3000, 'c'));
  const std::string scanned = "scan-client: " + clean + ": clean\nstatus 0\n";
  const std::string adaptor = serving.dir() + "/quillon-adaptor.sock";
  ASSERT_EQ(scan_once(adaptor, clean), scanned) << serving.err() << uplink.err();

  int most_descriptors = 0;
  auto settled = [&](const link_flood_t& flood) {
    return serving.process().wait_until([&] {
      most_descriptors = std::max(most_descriptors, open_descriptors(daemon));
      return flood.settled();
    });
  };
  auto served = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(scan_once(adaptor, clean), scanned) << serving.err();
    const auto checked = run_file_client(serving.dir() + "/file.sock", {clean});
    EXPECT_EQ(checked.out, clean + ": clean\n") << checked.err;
    // OrsaD is answered: a SIGHUP has the daemon ask it for its configuration.
    const std::string answered = "configuration request: answered with revision";
    const std::size_t before = process_t::count(serving.out(), answered);
    ::kill(daemon, SIGHUP);
    EXPECT_TRUE(serving.process().wait_for_out(answered, before + 1)) << serving.out();
  };

  // One key, more links than it may hold. Waves no larger than the
  // handshakes one address may have under way.
  link_flood_t flood(port);
  const node_id_t one_id{0x0F100D01};
  flood.open(one_id, vx::link::make_link_key(), vx::link::max_links_per_key + 4);
  ASSERT_TRUE(settled(flood)) << flood.opened() << " opened, " << flood.refused() << " refused";
  EXPECT_EQ(flood.opened(), vx::link::max_links_per_key);
  EXPECT_EQ(flood.refused(), 4u);
  EXPECT_EQ(flood.alarmed(), flood.opened()) << "each link filled its aux bound";
  EXPECT_TRUE(serving.process().wait_for_err("(node 0F100D01, key SHA256:")) << serving.err();
  EXPECT_TRUE(serving.process().wait_for_err("): its key holds as many links as it may")) << serving.err();
  served("after links of one key");

  // Several keys, each as many links as it may hold: all from one source,
  // whose links and their aux files stay within its share of the
  // descriptors peers may hold.
  for (std::uint32_t n = 2; n < 7; ++n) {
    flood.open(node_id_t{0x0F100D00 + n}, vx::link::make_link_key(), vx::link::max_links_per_key);
    ASSERT_TRUE(settled(flood)) << flood.opened() << " opened, " << flood.refused() << " refused";
  }
  EXPECT_EQ(flood.opened() + flood.refused(), 6 * vx::link::max_links_per_key + 4);
  EXPECT_GT(flood.opened(), vx::link::max_links_per_key);
  // The source meets its share of the peers' descriptors, or before that its
  // share of the aux sessions, whichever its links reach first.
  EXPECT_TRUE(serving.process().wait_until([&] {
    const std::string err = serving.err();
    return err.find("its source holds its share of the descriptors left to peers") != std::string::npos ||
           err.find(": the source holds ") != std::string::npos;
  })) << serving.err();
  served("after links of several keys");

  // A line now and then for each reason (its key's bound, its source's
  // share), not one for each.
  EXPECT_LE(process_t::count(serving.err(), "Warning: Node acceptor: Cannot accept client "), 2u)
      << serving.err();
  EXPECT_EQ(serving.err().find("Too many open files"), std::string::npos) << serving.err();
  // The daemon may open one of its own above the peers' share for a moment.
  EXPECT_LE(static_cast<std::size_t>(most_descriptors), ceiling + 8);
  // The local clients' connections close as the daemon reads their ends.
  EXPECT_TRUE(serving.process().wait_until([&] { return static_cast<std::size_t>(open_descriptors(daemon)) <= ceiling; }))
      << open_descriptors(daemon) << " descriptors, ceiling " << ceiling;

  expect_clean_stop(uplink);
  expect_clean_stop(serving);
}

}  // namespace
}  // namespace vx::test
