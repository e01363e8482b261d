// The real zelta-vexad under the stand-in OrsaD against peers that send the
// largest frames a link carries on channels whose protocol refuses them: URL
// checks of a 64 MiB URL on many channels of many links, and FILE requests
// naming far more files than a requester may. The daemon's resident size, read
// from /proc, must come back near where it was, and its peak stay low.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/file_nodes.hpp"
#include "integration/peer_links.hpp"
#include "integration/process_memory.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "io/message_size.hpp"
#include "url_channel.pb.h"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link_key.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using vx::link::node_id_t;

// How far the URL flood may raise the daemon's peak, and where its resident
// size must come back to after it.
constexpr std::size_t url_flood_rss_margin = 256 << 20;
// How far one ASSIST may raise the daemon's peak.
constexpr std::size_t assist_peak_margin = 64 << 20;

constexpr bool sizes_checked = resident_sizes_checked;

// Links from node ids of the test's choosing, each with channels of one type
// that send one message and wait for one answer or the channel's end. Each
// link runs on an event loop and thread of its own, so that one link's work
// never holds another's keep-alive answers back. The counts are read from
// the test's thread.
class channel_flood_t {
public:
  channel_flood_t(unsigned short port, const channel::channel_type_t& type, std::string message)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port), type_(type), message_(std::move(message))
  {
  }

  ~channel_flood_t()
  {
    for (auto& loop : loops_) loop.thread.stop([&loop] { loop.link.reset(); });
  }

  // Opens one link as node `id` with `channels` channels on it.
  void open(node_id_t id, std::size_t channels)
  {
    started_ += channels;
    own_loop_t& loop = loops_.emplace_back();
    loop.thread.post([this, &loop, id, channels] {
      loop.link = std::make_unique<one_link_t>(loop.thread.io(), id, *this);
      loop.link->start(endpoint_, channels);
    });
  }

  // Every channel was answered, has ended or could not open.
  bool settled() const { return answered_ + ended_ == started_; }
  // Channels that opened: a link the daemon refused opens none, and then
  // nothing was measured.
  std::size_t opened() const { return opened_; }
  std::size_t answered() const { return answered_; }
  std::size_t ended() const { return ended_; }

private:
  // Its channels one after another: each copies its whole message as it
  // sends it, and the link's loop must stay free to answer the daemon's
  // keep-alive on a loaded machine.
  class one_link_t : public peer_link_t {
  public:
    // A key of the link's own: the id is stated, the key proved.
    one_link_t(boost::asio::io_context& io, node_id_t id, channel_flood_t& flood)
        : peer_link_t(io, peer_credentials(id, vx::link::make_link_key()), flood.type_), io_(io), flood_(flood)
    {
    }

    void start(const tcp::endpoint& endpoint, std::size_t channels)
    {
      endpoint_ = endpoint;
      left_ = channels;
      open_next();
    }

  private:
    void open_next()
    {
      if (left_ == 0) return;
      --left_;
      open_channel(endpoint_, [this](auto failure, std::unique_ptr<io::message_stream_t> stream) {
        if (failure) {
          ++flood_.ended_;
          return open_next();
        }
        ++flood_.opened_;
        stream_ = std::move(stream);
        stream_->send({boost::asio::buffer(flood_.message_)}, wrap([](std::exception_ptr) {}));
        stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer) {
          ++(error ? flood_.ended_ : flood_.answered_);
          // Not inside the stream's own completion.
          boost::asio::post(io_, wrap([this] {
            stream_.reset();
            open_next();
          }));
        }));
      });
    }

    boost::asio::io_context& io_;
    channel_flood_t& flood_;
    tcp::endpoint endpoint_;
    std::size_t left_ = 0;
    std::unique_ptr<io::message_stream_t> stream_;
  };

  tcp::endpoint endpoint_;
  const channel::channel_type_t& type_;
  const std::string message_;
  struct own_loop_t {
    peer_thread_t thread;
    std::unique_ptr<one_link_t> link;
  };

  std::list<own_loop_t> loops_;
  std::size_t started_ = 0;
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> opened_{0};
};

// The flood's links copy each message as they send it. A copy into memory
// the process never touched takes page faults, which its threads take one
// at a time and a loaded machine makes last seconds: long enough for a
// link's loop to miss the daemon's keep-alive. So freed memory stays in the
// test's heap, and room for `copies` messages of `bytes` is touched once,
// before the links start.
void touch_heap_for(std::size_t copies, std::size_t bytes)
{
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> touched;
  for (std::size_t n = 0; n < copies; ++n) touched.emplace_back(bytes, '\0');
}

// Info keeps the pipes from filling while the test waits on other processes.
std::string quiet_node_config(const std::string& extra, const std::string& level = "LOG_LEVEL_INFO")
{
  return "log_level: " + level + "\n"
         "actual_log { type: STDERR }\n"
         "file_channel_socket_path: \"@DIR@/file.sock\"\n"
         "quillon_adaptor_path: \"@DIR@/quillon-adaptor.sock\"\n"
         "lindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n"
         "trusted_group: \"" + own_group() + "\"\n" + extra;
}

TEST(memory_return, the_largest_url_checks_on_many_channels_leave_the_daemon_near_its_size)
{
  // Under a sanitizer each 64 MiB copy is slow enough that eight links of
  // them, on two cores, keep the test's own links from answering the
  // daemon's keep-alive: two links show the same path there.
  constexpr std::size_t links = sizes_checked ? 8 : 2;
  constexpr std::size_t channels_per_link = 4;
  const unsigned short port = free_port();
  // At Debug: a source's repeated channel lines go there, and the test counts
  // one for each channel.
  stand_in_run_t serving(
      quiet_node_config("url_channel: true\n" + serving_config("127.0.0.1", port), "LOG_LEVEL_DEBUG"));
  ASSERT_TRUE(serving.process().wait_for_err(ready_line)) << serving.err();
  const pid_t daemon = serving.daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::size_t before = resident_bytes(daemon);
  reset_peak(daemon);

  // As large as a link carries: the URL takes all of it but the envelope.
  channel::url::ClientMessage check;
  check.mutable_check_url()->set_serial(1);
  check.mutable_check_url()->set_url(std::string(io::max_message_size - 16, 'u'));
  const std::size_t check_size = check.ByteSizeLong();
  ASSERT_LE(check_size, io::max_message_size);
  // Each link's copy, and the next before the last one is freed.
  touch_heap_for(2 * links, check_size);
  channel_flood_t flood(port, channel::url::channel_type, check.SerializeAsString());
  check.Clear();
  for (std::uint32_t n = 0; n < links; ++n) flood.open(node_id_t{0x0F1A0000 + n}, channels_per_link);
  // What the daemon saw, from its own log: a channel started for each, and
  // each message's length. The flood's own count of opened channels races
  // with the ends the daemon sends, so it is only reported.
  occurrences_t started(": started\n");
  occurrences_t refused(": Received message of " + std::to_string(check_size) + " bytes is larger than the ");
  const std::size_t channels = links * channels_per_link;
  ASSERT_TRUE(serving.process().wait_until(
      [&] { return flood.settled() && started(serving.err()) >= channels && refused(serving.err()) >= channels; },
      120s))
      << flood.answered() << " answered, " << flood.ended() << " ended\n" << serving.err();
  EXPECT_EQ(started(serving.err()), channels);
  EXPECT_EQ(refused(serving.err()), channels);
  const std::size_t highest = peak_bytes(daemon);
  std::cout << "URL flood: " << flood.opened() << " channels opened, " << flood.answered() << " answered, "
            << flood.ended() << " ended; resident " << mib(before) << " MiB before, peak " << mib(highest) << " MiB"
            << std::endl;
  if (sizes_checked) {
    EXPECT_LT(highest, before + url_flood_rss_margin) << "before " << before << ", peak " << highest;
    // What the daemon freed goes back within a second; a loaded machine may take longer.
    EXPECT_TRUE(serving.process().wait_until([&] { return resident_bytes(daemon) < before + url_flood_rss_margin; }))
        << "before " << before << ", after " << resident_bytes(daemon);
  }

  expect_clean_stop(serving);
}

// One ASSIST of `files` pairs as a FILE channel carries it.
std::string assist_of(std::size_t files)
{
  channel::file::Post post;
  for (std::size_t i = 0; i < files; ++i) {
    auto* pair = post.mutable_assist()->add_pair();
    std::string sha1(channel::file::sha1_size, '\0');
    for (std::size_t b = 0; b < sizeof(i); ++b) sha1[b] = static_cast<char>(i >> (8 * b));
    pair->set_sha1(sha1);
    pair->set_size(1000 + i);
  }
  return post.SerializeAsString();
}

TEST(memory_return, an_assist_of_many_files_raises_the_peak_little)
{
  temp_dir_t stand_ins;
  process_t pellow({pellow_file(), "--socket", stand_ins.path() + "/pellow.sock"});
  ASSERT_TRUE(pellow.wait_for_out("pellow: listening at ")) << pellow.out() << pellow.err();
  const unsigned short port = free_port();
  stand_in_run_t serving(quiet_node_config("file_channel: true\n" + serving_config("127.0.0.1", port)),
                         {"--pellow-socket", stand_ins.path() + "/pellow.sock"});
  ASSERT_TRUE(serving.process().wait_for_err(ready_line)) << serving.err();
  const pid_t daemon = serving.daemon_pid();
  ASSERT_GT(daemon, 0);

  // Past the most files a request may name, and at it.
  const std::size_t cases[] = {200000, channel::file::max_request_files};
  std::uint32_t id = 0x0F1F0000;
  for (const std::size_t files : cases) {
    SCOPED_TRACE(files);
    const std::size_t before = resident_bytes(daemon);
    reset_peak(daemon);
    channel_flood_t flood(port, channel::file::channel_type(), assist_of(files));
    flood.open(node_id_t{id++}, 1);
    ASSERT_TRUE(serving.process().wait_until([&] { return flood.settled(); }, 60s)) << serving.err();
    // What the request starts may go on for a few turns after its first answer.
    serving.process().wait_until([] { return false; }, 3s);
    const std::size_t highest = peak_bytes(daemon);
    EXPECT_EQ(flood.opened(), 1u) << serving.err();
    std::cout << "ASSIST of " << files << " files: " << (flood.answered() ? "answered" : "channel ended")
              << ", resident " << mib(before) << " MiB before, peak " << mib(highest) << " MiB, "
              << mib(resident_bytes(daemon)) << " MiB after" << std::endl;
    if (sizes_checked) {
      EXPECT_LT(highest, before + assist_peak_margin) << "before " << before << ", peak " << highest;
    }
  }

  expect_clean_stop(serving);
}

}  // namespace
}  // namespace vx::test
