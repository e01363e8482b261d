// Hostile peers that hold partly sent ENGINE frames at the real zelta-vexad:
// each channel announces a message of 60 MiB and sends it as far as the
// node's windows let it, all but its last bytes. What peers' messages make
// the node hold counts in one pool shared by source, so one source over as
// many links and channels as it may, and several sources at once, keep the
// daemon's resident size within that pool and what their channels cost; an
// honest node from a source of its own has its URL checks answered and a
// file scanned meanwhile, and the loop answers a local client at once; the
// frames held end at their deadline, and what a source held comes back once
// its links close.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/engine_peer.hpp"
#include "integration/file_nodes.hpp"
#include "integration/frame_holder.hpp"
#include "integration/local_pinger.hpp"
#include "integration/process.hpp"
#include "integration/process_memory.hpp"
#include "integration/slow_checks.hpp"
#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"
#include "integration/url_checks.hpp"
#include "io/message_size.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_gate.hpp"
#include "vx/link/peer_bytes.hpp"
#include "vx/link/peer_channels.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using vx::link::node_id_t;

// What every hostile channel announces, and what of it never comes.
constexpr std::uint32_t held_frame_length = 60 << 20;
constexpr std::size_t held_frame_tail = 4096;
static_assert(held_frame_length <= io::max_message_size);

// The length (4 bytes, little-endian), then the body but for its tail.
std::string make_held_frame()
{
  std::string frame(4 + held_frame_length - held_frame_tail, 'f');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(held_frame_length >> (8 * b));
  return frame;
}

// Links a source opens at once: fewer than the handshakes it may have under way.
constexpr std::size_t frames_links_at_once = 16;

// How far one source may raise the daemon's resident size: the peers'
// message bytes one source may hold, and what its channels and links cost
// besides...
constexpr std::size_t one_source_growth = std::size_t{512} << 20;
static_assert(one_source_growth >= vx::link::max_source_message_bytes +
                                       vx::link::max_channels_of_one_source * vx::link::idle_channel_bytes);
// ...and where it must come back to once the source's links have closed.
constexpr std::size_t returned_growth = std::size_t{128} << 20;
// How far sources together may raise it past what their channels cost: the
// node's whole pool of peers' message bytes, and half as much again for
// their links.
constexpr std::size_t sources_growth = vx::link::peer_message_budget + vx::link::peer_message_budget / 2;
// The most a local client's round trip may take of the daemon's running.
// Sanitized, the daemon copies a large message's bytes and maps their
// pages at a fraction of its speed, whatever its design: the round trips
// are printed there, not checked.
constexpr double frames_ping_running = 0.5;
constexpr bool frames_round_trips_checked = !address_sanitized;
// For each of the honest node's runs: its URL checks, and its scan.
constexpr std::chrono::seconds frames_honest_patience{20};

node_id_t frames_node_id()
{
  static std::uint32_t last = 0x6F7A0000;
  return node_id_t{++last};
}

const std::string frames_quillon_info =
    "app: APP_QUILLON pid: 10\n"
    "[zt.ql_info] { core_engine_version: \"8.1\" base_stamp: 20261214 max_forks: 4 core_fingerprint: \"CORE\" "
    "api_version: 3 }\n";

// Node a serves URL checks on the stand-in Lindle and ENGINE on the
// stand-in Quillon, logging from Notice on (no line per channel), and a
// local client pings its loop; node b, an honest node, links to it from
// 127.0.0.1 as its URL and ENGINE uplink.
struct frame_nodes_t {
  temp_dir_t stand_ins;
  temp_dir_t files;
  const unsigned short port = free_port();
  std::optional<process_t> quillon;
  std::optional<process_t> lindle;
  std::optional<stand_in_run_t> a;
  std::optional<stand_in_run_t> b;
  pid_t daemon = 0;
  std::optional<local_pinger_t> pinger;

  std::vector<process_t*> all() { return {&*quillon, &*lindle, &a->process(), &b->process()}; }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience)
  {
    return process_t::wait_all(all(), done, timeout);
  }
};

// Node b's local clients: six URL checks, two at a time, and a file
// scanned, each answered right within the patience. The figures go to the
// output.
void expect_honest_node_served(frame_nodes_t& nodes, const std::string& when)
{
  const timed_checks_t checks =
      make_timed_checks(nodes.b->dir() + "/lindle-adaptor.sock", nodes.all(), 6, 2, frames_honest_patience);
  EXPECT_EQ(checks.took.size(), 6u) << when << ": URL checks unanswered\n" << log_tail(nodes.a->err());
  EXPECT_TRUE(checks.wrong.empty()) << when << ": " << checks.wrong.front();

  const std::string clean = nodes.files.write("clean.txt", std::string(3000, 'c'));
  const auto start = std::chrono::steady_clock::now();
  process_t scan({build_dir() + "/testbed/scan_client/scan-client", "--socket",
                  nodes.b->dir() + "/quillon-adaptor.sock", "--timeout", "60", clean});
  std::vector<process_t*> all = nodes.all();
  all.push_back(&scan);
  const bool scanned =
      process_t::wait_all(all, [&] { return scan.wait_exit(0ms).has_value(); }, frames_honest_patience);
  const double scan_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(scanned) << when << ": the scan took longer than " << frames_honest_patience.count() << " s\n"
                       << log_tail(nodes.a->err());
  EXPECT_EQ(scan.out(), "scan-client: " + clean + ": clean\n")
      << when << ": " << scan.err() << log_tail(nodes.b->err());
  std::cout << when << ": the honest node's URL checks took " << checks.slowest() << " s at most, its scan "
            << scan_took << " s\n";
}

// Starts the stand-ins, both nodes and the pinger, and has node b served
// once; a fatal failure ends the calling test.
void start_frame_nodes(frame_nodes_t& nodes)
{
  const std::string quillon_socket = nodes.stand_ins.path() + "/quillon.sock";
  const std::string lindle_socket = nodes.stand_ins.path() + "/lindle.sock";
  process_t& quillon = nodes.quillon.emplace(
      std::vector<std::string>{build_dir() + "/testbed/quillon/quillon", "--socket", quillon_socket});
  ASSERT_TRUE(quillon.wait_for_out("quillon: listening at ")) << quillon.out() << quillon.err();
  process_t& lindle = nodes.lindle.emplace(flood_lindle_argv(nodes.stand_ins, lindle_socket, {}));
  ASSERT_TRUE(lindle.wait_for_out("lindle: listening at ")) << lindle.out() << lindle.err();

  const std::string url_channel = "url_channel: true\nlindle_adaptor_path: \"@DIR@/lindle-adaptor.sock\"\n";
  stand_in_run_t& a = nodes.a.emplace(
      hostile_node_config("@DIR@/tmp", serving_config("127.0.0.1", nodes.port) + url_channel, "LOG_LEVEL_NOTICE"),
      std::vector<std::string>{"--ql-socket", quillon_socket, "--appinfo",
                               nodes.stand_ins.write("quillon.appinfo", frames_quillon_info), "--lindle-socket",
                               lindle_socket});
  const std::string a_adaptor = a.dir() + "/lindle-adaptor.sock";
  ASSERT_TRUE(a.process().wait_for_err(ready_line)) << a.err();
  ASSERT_TRUE(a.process().wait_for_err("accepting local clients at " + a_adaptor)) << a.err();
  nodes.daemon = a.daemon_pid();
  ASSERT_GT(nodes.daemon, 0);

  const std::string uplink = "{ socket { address: \"127.0.0.1\" port: " + std::to_string(nodes.port) + " } }\n";
  stand_in_run_t& b = nodes.b.emplace(hostile_node_config(
      "@DIR@/tmp", url_channel + "url_uplink " + uplink + "engine_uplink " + uplink, "LOG_LEVEL_NOTICE"));
  ASSERT_TRUE(b.process().wait_for_err(ready_line)) << b.err();
  ASSERT_TRUE(b.process().wait_for_err("accepting local clients at " + b.dir() + "/lindle-adaptor.sock")) << b.err();

  local_pinger_t& pinger = nodes.pinger.emplace(a_adaptor, nodes.daemon);
  ASSERT_TRUE(nodes.wait([&] { return pinger.failed() || pinger.answered() > 0; })) << a.err();
  ASSERT_FALSE(pinger.failed()) << a.err();
  // Node b has linked, and the answers come from the stand-ins.
  const timed_checks_t first = make_timed_checks(b.dir() + "/lindle-adaptor.sock", nodes.all(), 1, 1, patience);
  ASSERT_EQ(first.took.size(), 1u) << b.err() << a.err();
  ASSERT_NO_FATAL_FAILURE(expect_honest_node_served(nodes, "before the attack"));
}

// The daemon's resident size from before an attack, and the most it has
// reached since the watch or its last restart: the kernel's peak, which
// counts between two looks too.
class resident_watch_t {
public:
  explicit resident_watch_t(pid_t daemon) : daemon_(daemon), start_(resident_bytes(daemon)) { reset_peak(daemon); }

  void restart_peak() const { reset_peak(daemon_); }
  std::size_t start() const { return start_; }
  std::size_t now() const { return resident_bytes(daemon_); }
  std::size_t growth() const { return peak_bytes(daemon_) - std::min(peak_bytes(daemon_), start_); }
  // Whether the daemon holds more than `allowed` past its start now: looked
  // at in every wait, so that a daemon that grows without bound is stopped
  // before it takes the machine. Never under the address sanitizer, whose
  // allocator keeps what is freed.
  bool past(std::size_t allowed) const { return resident_sizes_checked && now() > start_ + allowed; }

private:
  pid_t daemon_;
  std::size_t start_;
};

std::size_t frames_sum(const std::list<frame_holder_t>& sources, std::size_t (frame_holder_t::*count)() const)
{
  std::size_t sum = 0;
  for (const auto& source : sources) sum += (source.*count)();
  return sum;
}

// Opens links from every source, frames_links_at_once from each at a time,
// until each has been refused a link or a channel; stops once `over` holds.
::testing::AssertionResult open_until_refused(frame_nodes_t& nodes, std::list<frame_holder_t>& sources,
                                              const std::function<bool()>& over)
{
  for (;;) {
    bool opening = false;
    for (auto& source : sources) {
      if (source.refused() != 0) continue;
      if (source.asked() > vx::link::max_accepted_links * source.per_link())
        return ::testing::AssertionFailure() << "a source was never refused\n" << log_tail(nodes.a->err());
      source.open(frames_node_id(), frames_links_at_once);
      opening = true;
    }
    if (!opening) return ::testing::AssertionSuccess();
    const bool settled = nodes.wait(
        [&] {
          return over() || std::all_of(sources.begin(), sources.end(), [](const auto& s) { return s.settled(); });
        },
        240s);
    if (over()) return ::testing::AssertionFailure() << "the daemon grew past its bound while the sources linked";
    if (!settled) {
      return ::testing::AssertionFailure() << frames_sum(sources, &frame_holder_t::opened) << " channels open, "
                                           << frames_sum(sources, &frame_holder_t::refused) << " refused of "
                                           << frames_sum(sources, &frame_holder_t::asked) << "\n"
                                           << log_tail(nodes.a->err());
    }
  }
}

// Until every source has written a whole frame, but for its tail, and no
// byte has moved for a few seconds: the frames the node let in are written,
// the others wait with their windows shut. Stops once `over` holds.
::testing::AssertionResult wait_frames_written(frame_nodes_t& nodes, const std::list<frame_holder_t>& sources,
                                               const std::function<bool()>& over)
{
  std::size_t written = 0;
  auto moved = std::chrono::steady_clock::now();
  const bool still = nodes.wait(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (const std::size_t total = frames_sum(sources, &frame_holder_t::written); total != written) {
          written = total;
          moved = now;
        }
        return over() || (now - moved >= 3s && std::all_of(sources.begin(), sources.end(), [](const auto& s) {
                            return s.frames_written() > 0;
                          }));
      },
      240s);
  if (over()) return ::testing::AssertionFailure() << "the daemon grew past its bound while the frames came";
  if (!still) {
    return ::testing::AssertionFailure() << written << " bytes written, "
                                         << frames_sum(sources, &frame_holder_t::frames_written) << " frames\n"
                                         << log_tail(nodes.a->err());
  }
  return ::testing::AssertionSuccess();
}

struct frame_shape_t {
  const char* name;
  std::size_t channels_a_link;
};

// Every channel a link carries, on the few links that hold all the
// channels one source may; and a few channels a link, on every link one
// source may hold. Either way the node lets a few frames in whole, and the
// other channels wait with their idle windows full.
const frame_shape_t frame_shapes[] = {{"256 channels a link", vx::link::link_t::max_channels},
                                      {"4 channels a link", 4}};

// One source holds frames over as many links and channels as it may: the
// daemon grows by no more than what the source may hold and what its
// channels and links cost; the honest node is served and the loop answers
// meanwhile; the frames the node let in end once no byte of them came for
// the deadline, the links staying up; and when all the source's links close
// at once, the daemon comes back near where it was.
TEST(peer_message_bytes, one_source_holding_frames_on_every_link_it_may_stays_within_its_share)
{
  frame_nodes_t nodes;
  ASSERT_NO_FATAL_FAILURE(start_frame_nodes(nodes));
  stand_in_run_t& a = *nodes.a;
  local_pinger_t& pinger = *nodes.pinger;
  const std::string frame = make_held_frame();
  const int idle_descriptors = open_descriptors(nodes.daemon);
  // Each shape from where the daemon was before the source first came.
  const resident_watch_t watch(nodes.daemon);
  const auto over = [&] { return watch.past(one_source_growth); };

  for (const frame_shape_t& shape : frame_shapes) {
    SCOPED_TRACE(shape.name);
    watch.restart_peak();
    pinger.take_worst();
    std::list<frame_holder_t> sources;
    frame_holder_t& source = sources.emplace_back(nodes.port, "127.0.0.2", shape.channels_a_link, frame);
    const auto opening = std::chrono::steady_clock::now();
    ASSERT_TRUE(open_until_refused(nodes, sources, over)) << mib(watch.now()) << " MiB";
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_frames_written(nodes, sources, over)) << mib(watch.now()) << " MiB";
    std::cout << shape.name << ": " << source.opened() << " channels on " << source.asked() / shape.channels_a_link
              << " links asked for in " << std::chrono::duration<double>(opened - opening).count() << " s, "
              << source.refused() << " refused; " << source.frames_written()
              << " frames written whole but for their tail, " << mib(source.written()) << " MiB in all\n";
    expect_honest_node_served(nodes, shape.name);
    const auto holding = pinger.take_worst();
    std::cout << shape.name << ": the daemon's resident size " << mib(watch.start()) << " MiB before, "
              << mib(watch.now()) << " MiB holding, " << mib(watch.start() + watch.growth())
              << " MiB at its peak; worst local round trip " << holding.wall << " s, " << holding.running
              << " s of the node's running\n";
    if (frames_round_trips_checked) {
      EXPECT_LE(holding.running, frames_ping_running) << "the loop stalled";
    }
    if (resident_sizes_checked) {
      EXPECT_LE(watch.growth(), one_source_growth) << "one source's frames took past its share";
    }

    // No byte more comes: the frames the node let in end at their deadline,
    // not before, and those that wait for the node's bytes wait on, past
    // the deadline of the last channel opened.
    const std::size_t whole = source.frames_written();
    const auto waited = opened + vx::link::link_t::message_progress_timeout + 5s;
    EXPECT_TRUE(nodes.wait(
        [&] { return over() || (source.ended() >= whole && std::chrono::steady_clock::now() >= waited); },
        vx::link::link_t::message_progress_timeout + patience))
        << source.ended() << " of " << whole << " frames ended\n"
        << log_tail(a.err());
    const auto quiet = source.quiet_before_end();
    const auto ending = pinger.take_worst();
    std::cout << shape.name << ": " << source.ended() << " channels ended by the node, " << quiet.least << " to "
              << quiet.most << " s after their last byte; worst local round trip meanwhile " << ending.wall << " s, "
              << ending.running << " s of the node's running\n";
    EXPECT_GE(quiet.least, std::chrono::duration<double>(vx::link::link_t::message_progress_timeout).count())
        << "a frame ended before its deadline";
    EXPECT_EQ(source.ended_unwritten(), 0u) << "a channel that waited for the node's bytes ended";
    EXPECT_EQ(source.links_dropped(), 0u) << log_tail(a.err());
    if (frames_round_trips_checked) {
      EXPECT_LE(ending.running, frames_ping_running) << "the loop stalled";
    }
    EXPECT_FALSE(over()) << mib(watch.now()) << " MiB";

    // All its links go at once, as the peer's process ends.
    const auto closing = std::chrono::steady_clock::now();
    source.close_all();
    const bool closed = nodes.wait([&] { return open_descriptors(nodes.daemon) <= idle_descriptors + 8; }, 120s);
    const double closed_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    const bool returned =
        !resident_sizes_checked || nodes.wait([&] { return watch.now() <= watch.start() + returned_growth; }, 60s);
    const double returned_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    const auto worst = pinger.take_worst();
    std::cout << shape.name << ": links " << (closed ? "" : "NOT ALL ") << "closed in " << closed_in
              << " s; the daemon at " << mib(watch.now()) << " MiB " << returned_in
              << " s after they went; worst local round trip meanwhile " << worst.wall << " s, " << worst.running
              << " s of the node's running\n";
    EXPECT_TRUE(closed) << open_descriptors(nodes.daemon) << " descriptors, " << idle_descriptors << " idle";
    EXPECT_TRUE(returned) << mib(watch.now()) << " MiB, " << mib(watch.start()) << " MiB before the source came";
    if (frames_round_trips_checked) {
      EXPECT_LE(worst.running, frames_ping_running) << "closing the source's links stalled the loop";
    }
  }
  expect_clean_stop(*nodes.b);
  expect_clean_stop(a);
}

// Three sources each hold frames on a few channels of every link it may
// open, all at once: the daemon grows by no more than the node's pool of
// peers' message bytes, its links and what the channels cost, and the
// honest node is served meanwhile.
TEST(peer_message_bytes, several_sources_holding_frames_stay_within_the_nodes_budget)
{
  frame_nodes_t nodes;
  ASSERT_NO_FATAL_FAILURE(start_frame_nodes(nodes));
  const std::string frame = make_held_frame();

  const resident_watch_t watch(nodes.daemon);
  std::list<frame_holder_t> sources;
  for (const char* address : {"127.0.0.4", "127.0.0.5", "127.0.0.6"})
    sources.emplace_back(nodes.port, address, 4, frame);
  const auto channels_cost = [&] {
    return frames_sum(sources, &frame_holder_t::opened) * vx::link::idle_channel_bytes;
  };
  const auto over = [&] { return watch.past(sources_growth + channels_cost()); };
  nodes.pinger->take_worst();
  ASSERT_TRUE(open_until_refused(nodes, sources, over)) << mib(watch.now()) << " MiB";
  ASSERT_TRUE(wait_frames_written(nodes, sources, over)) << mib(watch.now()) << " MiB";
  for (const auto& source : sources) {
    std::cout << source.opened() << " channels on " << source.asked() / source.per_link() << " links asked for, "
              << source.frames_written() << " frames written whole but for their tail, " << mib(source.written())
              << " MiB in all\n";
  }
  expect_honest_node_served(nodes, "three sources");
  const auto held = nodes.pinger->take_worst();
  std::cout << "the daemon's resident size " << mib(watch.start()) << " MiB before, " << mib(watch.now())
            << " MiB holding, " << mib(watch.start() + watch.growth()) << " MiB at its peak: grown by "
            << mib(watch.growth()) << " MiB against " << mib(sources_growth) << " MiB and "
            << mib(channels_cost()) << " MiB for the channels; worst local round trip " << held.wall << " s, "
            << held.running << " s of the node's running\n";
  if (frames_round_trips_checked) {
    EXPECT_LE(held.running, frames_ping_running) << "the loop stalled";
  }
  if (resident_sizes_checked) {
    EXPECT_LE(watch.growth(), sources_growth + channels_cost()) << "the sources' frames took past the node's pool";
  }

  for (auto& source : sources) source.close_all();
  expect_clean_stop(*nodes.b);
  expect_clean_stop(*nodes.a);
}

}  // namespace
}  // namespace vx::test
