// What one event of a peer's ENGINE channels costs the serving node when its
// source holds many channels: one source holding one channel, and the same
// source holding every channel peers may hold on the node, 65,536 (2,000 in
// a small run; more than one source may hold, so each event meets more than
// it would), 256 on each of its links, in the same run. Each event is driven through clients_t as the daemon
// drives it, over scripted streams:
//   - one aux Data of 8 bytes on an open aux session;
//   - opening one more channel, on a new link of the source;
//   - closing one channel;
//   - an aux session giving way: a second source, below its share, starts
//     an aux session while the node's aux sessions are all held by the
//     first, on its oldest channel, its other channels empty.
// Prints each event's time with many channels over its time with one (goal:
// at most 2.0: the counts a decision needs are kept as work starts and ends,
// never summed over the source's channels), and the heap and resident
// memory one idle channel holds.
//
// Then, over real links from a peer process, what one idle channel of each
// kind (FILE, URL, ENGINE) holds on the serving node, and how long the
// longest turn of its loop is when the peer ends and all its links close at
// once.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <google/protobuf/text_format.h>

#include "remote_engine/engine_fixture.hpp"  // tests
#include "support/fake_message_stream.hpp"   // tests/support
#include "support/heap_in_use.hpp"           // tests/support
#include "idle_channel_memory.hpp"
#include "support/ratio_reporter.hpp"        // bench/support
#include "support/run_ready.hpp"             // tests/support
#include "support/small_run.hpp"             // bench/support
#include "support/temp_dir.hpp"              // tests/support
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/link/link.hpp"
#include "vx/link/peer_channels.hpp"
#include "share/party.hpp"

namespace {

using vx::channel::engine::clients_t;
using vx::test::fake_message_stream_t;
using script_t = std::shared_ptr<fake_message_stream_t::script_t>;
using clock_type = std::chrono::steady_clock;

constexpr double goal = 2.0;
constexpr std::size_t channels_per_link = vx::link::link_t::max_channels;
// The node's aux sessions, all of which the first source may hold: the
// giving way looks for them past its empty channels.
constexpr std::size_t node_aux_sessions = 8;

std::size_t many_channels() { return vx::bench::sized<std::size_t>(vx::link::max_peer_channels, 2000); }

const boost::asio::ip::address first_source = boost::asio::ip::make_address("192.0.2.7");
const boost::asio::ip::address second_source = boost::asio::ip::make_address("198.51.100.9");

// The one place that hands clients_t a channel: the party of its link's
// source, as the ENGINE service hands it the links peers opened.
void add_channel(clients_t& clients, std::unique_ptr<fake_message_stream_t> stream, std::uint64_t link_serial,
                 const boost::asio::ip::address& source)
{
  clients.add(std::move(stream), "ENGINE channel client " + std::to_string(link_serial), link_serial,
              vx::share::party_t::source(source));
}

std::string client_message(const std::string& text)
{
  vx::channel::engine::ClientMessage message;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text, &message)) std::abort();
  return message.SerializePartialAsString();
}

std::string aux_start(const std::string& id)
{
  return client_message("aux { id: \"" + id + "\" start_session { file_size: 4096 } }");
}
std::string aux_alarm(const std::string& id) { return client_message("aux { id: \"" + id + "\" alarm { } }"); }

class no_info_t : public vx::channel::engine::info_provider_t {
public:
  boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type&) override { return {}; }
  boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type&) override { return {}; }
};

std::size_t resident_bytes()
{
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The serving side with the first source holding `channels` channels and
// every aux session of the node, on its oldest channel, and the second
// source one channel holding none.
class node_t {
public:
  explicit node_t(std::size_t channels)
      : engine_(io_),
        clients_(engine_, dir_.path(), info_,
                 vx::channel::engine::link_limits_t{.node_aux_sessions = node_aux_sessions,
                                                    .guaranteed_aux_sessions = node_aux_sessions,
                                                    .aux_session_reserve = 0})
  {
    const std::size_t links = (channels + channels_per_link - 1) / channels_per_link;
    const std::size_t heap_before = vx::test::heap_in_use();
    const std::size_t resident_before = resident_bytes();
    // Each link's first channel first: today a channel's opening walks the
    // channels up to the first of its link, and the set-up would otherwise
    // take the time it measures.
    oldest_ = open(first_link, first_source);
    for (std::size_t link = 1; link < links; ++link) open(first_link + link, first_source);
    for (std::size_t n = links; n < channels; ++n) open(first_link + n % links, first_source);
    heap_per_channel = static_cast<double>(vx::test::heap_in_use() - heap_before) / static_cast<double>(channels);
    resident_per_channel = static_cast<double>(resident_bytes() - resident_before) / static_cast<double>(channels);
    // After: the pages the streams free would otherwise hold the channels.
    stream_heap_per_channel = streams_alone(channels);
    last_link_ = first_link + links - 1;
    next_link_ = first_link + links + 1;
    second_ = open(first_link + links, second_source);
    for (std::size_t n = 0; n < node_aux_sessions; ++n) oldest_->push_message(aux_start(held_id(n)));
    vx::test::run_ready(io_);
    if (clients_.aux_sessions() != node_aux_sessions) std::abort();
  }

  // The heap and resident memory that one of the first source's channels
  // added.
  double heap_per_channel = 0;
  double resident_per_channel = 0;
  // Of that heap, what the scripted stream that stands in for the
  // channel's SSH channel holds by itself.
  double stream_heap_per_channel = 0;

  void aux_data(benchmark::State& state)
  {
    const std::string data = client_message("aux { id: \"" + held_id(0) + "\" data { offset: 0 buf: \"abcdefgh\" } }");
    for (auto _ : state) {
      const auto start = clock_type::now();
      oldest_->push_message(data);
      vx::test::run_ready(io_);
      state.SetIterationTime(seconds_since(start));
    }
    if (clients_.aux_sessions() != node_aux_sessions) state.SkipWithError("the aux session was dropped");
  }

  // A channel on a link of its own, which the first source has not used.
  void open_channel(benchmark::State& state)
  {
    for (auto _ : state) {
      auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
      auto script = stream->script();
      const auto start = clock_type::now();
      add_channel(clients_, std::move(stream), next_link_++, first_source);
      vx::test::run_ready(io_);
      state.SetIterationTime(seconds_since(start));
      close(script);
    }
  }

  // The newest channel, on the source's last link.
  void close_channel(benchmark::State& state)
  {
    for (auto _ : state) {
      const script_t script = open(last_link_, first_source);
      const auto start = clock_type::now();
      close(script);
      state.SetIterationTime(seconds_since(start));
    }
  }

  // The second source's aux session takes the place of one held by the
  // first; both go back as they were, untimed: the first starts again the
  // aux session it was told is closed.
  void give_way(benchmark::State& state)
  {
    const std::string taker = aux_start("taker");
    const std::string taker_gone = aux_alarm("taker");
    for (auto _ : state) {
      const std::size_t told = oldest_->sends().size();
      const auto start = clock_type::now();
      second_->push_message(taker);
      vx::test::run_ready(io_);
      state.SetIterationTime(seconds_since(start));
      if (oldest_->sends().size() != told + 1) {
        state.SkipWithError("no aux session gave way");
        break;
      }
      vx::channel::engine::UplinkMessage closed;
      if (!closed.ParseFromString(oldest_->sends().back().back()) || !closed.aux().has_alarm()) std::abort();
      second_->push_message(taker_gone);
      oldest_->push_message(aux_start(closed.aux().id()));
      vx::test::run_ready(io_);
    }
    if (clients_.aux_sessions() != node_aux_sessions) state.SkipWithError("the aux sessions were not given back");
  }

private:
  static constexpr std::uint64_t first_link = 1;

  static std::string held_id(std::size_t n) { return "held" + std::to_string(n); }
  static double seconds_since(clock_type::time_point start)
  {
    return std::chrono::duration<double>(clock_type::now() - start).count();
  }

  double streams_alone(std::size_t count)
  {
    std::vector<std::unique_ptr<fake_message_stream_t>> streams;
    streams.reserve(count);
    const std::size_t before = vx::test::heap_in_use();
    for (std::size_t n = 0; n < count; ++n)
      streams.push_back(std::make_unique<fake_message_stream_t>(io_.get_executor()));
    return static_cast<double>(vx::test::heap_in_use() - before) / static_cast<double>(count);
  }

  script_t open(std::uint64_t link, const boost::asio::ip::address& source)
  {
    auto stream = std::make_unique<fake_message_stream_t>(io_.get_executor());
    auto script = stream->script();
    add_channel(clients_, std::move(stream), link, source);
    vx::test::run_ready(io_);
    return script;
  }

  void close(const script_t& script)
  {
    script->push_error(std::make_exception_ptr(std::runtime_error("channel closed")));
    vx::test::run_ready(io_);
    if (!script->destroyed()) std::abort();
  }

  vx::test::temp_dir_t dir_;
  boost::asio::io_context io_;
  no_info_t info_;
  vx::remote_engine::test::fake_engine_t engine_;
  clients_t clients_;
  script_t oldest_;
  script_t second_;
  std::uint64_t last_link_ = 0;
  std::uint64_t next_link_ = 0;
};

// Made once for each size and kept for every event, so that the source's
// channels are set up once.
std::map<std::size_t, std::unique_ptr<node_t>> nodes;

node_t& node(std::size_t channels)
{
  auto& made = nodes[channels];
  if (!made) made = std::make_unique<node_t>(channels);
  return *made;
}

struct event_t {
  const char* name;
  const char* text;
  void (node_t::*run)(benchmark::State&);
};

const event_t events[] = {
    {"aux_data", "aux Data of 8 bytes on an open aux session", &node_t::aux_data},
    {"open_channel", "opening one more channel, on a new link", &node_t::open_channel},
    {"close_channel", "closing one channel", &node_t::close_channel},
    {"give_way", "an aux session giving way to another source", &node_t::give_way},
};

// The seconds per event of each run, by event and channel count.
class event_reporter_t : public vx::bench::run_reporter_t {
public:
  void print_ratios(std::size_t many) const
  {
    std::printf("\nOne source's ENGINE channels: the cost of an event with %zu channels over its cost with 1\n", many);
    std::printf("%-46s %14s %14s %10s %6s\n", "event", "1 channel us", "many us", "ratio", "goal");
    for (const event_t& event : events) {
      const auto one = seconds_.find({event.name, 1});
      const auto all = seconds_.find({event.name, many});
      if (one == seconds_.end() || all == seconds_.end()) continue;
      const double ratio = all->second / one->second;
      std::printf("%-46s %14.3f %14.3f %10.2f %6.1f%s\n", event.text, one->second * 1e6, all->second * 1e6, ratio,
                  goal, ratio <= goal ? "" : "  (not met)");
    }
    const auto found = nodes.find(many);
    if (found == nodes.end()) return;
    const node_t& at_many = *found->second;
    std::printf("one idle channel holds %.0f bytes of heap (%.0f of them its scripted stream, which stands in for "
                "its SSH channel) and %.0f bytes resident, over %zu channels\n",
                at_many.heap_per_channel, at_many.stream_heap_per_channel, at_many.resident_per_channel, many);
  }

private:
  void keep(const Run& run) override
  {
    if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) return;
    const std::size_t channels = std::stoull(run.run_name.args);
    seconds_[{run.run_name.function_name, channels}] = run.real_accumulated_time / static_cast<double>(run.iterations);
  }

  std::map<std::pair<std::string, std::size_t>, double> seconds_;
};

// Links of the peer for the idle channels of each kind, every channel a
// link carries on each.
std::size_t idle_channel_links() { return vx::bench::sized<std::size_t>(100, 4); }

void print_idle_channels()
{
  std::printf("\nOne idle channel a peer opened, on the serving node, over %zu links of %zu channels:\n",
              idle_channel_links(), channels_per_link);
  std::printf("%-8s %14s %18s %22s %14s\n", "kind", "heap bytes", "resident bytes", "longest turn at close",
              "teardown");
  using vx::bench::channel_kind_t;
  for (const channel_kind_t kind : {channel_kind_t::file, channel_kind_t::url, channel_kind_t::engine}) {
    const vx::bench::idle_channels_t idle =
        vx::bench::measure_idle_channels(kind, idle_channel_links(), channels_per_link);
    std::printf("%-8s %14.0f %18.0f %20.3f s %12.3f s%s%s\n", idle.kind.c_str(), idle.heap_per_channel,
                idle.resident_per_channel, idle.longest_turn_seconds, idle.teardown_seconds,
                idle.failure.empty() ? "" : "  ERROR OCCURRED: ", idle.failure.c_str());
  }
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  const std::size_t many = many_channels();
  for (const event_t& event : events) {
    benchmark::RegisterBenchmark(event.name,
                                 [run = event.run](benchmark::State& state) {
                                   (node(static_cast<std::size_t>(state.range(0))).*run)(state);
                                 })
        ->Arg(1)
        ->Arg(static_cast<std::int64_t>(many))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  event_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(many);
  nodes.clear();
  print_idle_channels();
  benchmark::Shutdown();
}
