// URL checks of an honest node while others flood the serving node: one
// source over 16 links (a new key per link) and 16 sources with one link
// each keep their URL channels full of checks of 100-byte URLs, at a
// stand-in Lindle that answers 850 checks a second, at one that reads
// everything and answers at once, and at one that answers each check 300 ms
// after reading it, working on any number at once. Prints, for each, the
// honest node's checks answered and the slowest of them (goal: all, each
// within 5 s), the serving node's resident size beside its idle size (goal:
// within +128 MiB), the worst round trip of a local check at the serving
// node, which its loop answers alone (goal: at most 0.5 s), and the flood's
// answers a second over the second half of the run. Then, for the Lindle
// of 300 ms, the flood's rate beside the lesser of that Lindle's own rate
// (as many checks kept under way straight at it) and the rate the same flood
// gets from the Lindle that answers at once, all measured in this run (goal:
// at least 0.8); and the same for the requesting node's own checks: local
// clients of the honest node keep checks under way through its uplink.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "integration/flood_link.hpp"  // tests
#include "support/child_process.hpp"  // bench/support
#include "support/small_run.hpp"        // bench/support
#include "support/temp_dir.hpp"
#include "url_channel.pb.h"
#include "url_check/url_check_client.hpp"  // testbed
#include "vx/channel/url/channel_type.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

std::string build_dir()
{
  const char* dir = std::getenv("VX_BUILD_DIR");
  return dir ? dir : VX_DEFAULT_BUILD_DIR;
}

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

using vx::bench::child_t;
using vx::bench::wait_for_socket;

std::size_t resident_bytes(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

using vx::test::checks_under_way;
using vx::test::refill;

// Local clients that keep checks under way at a socket: the requesting
// node's adaptor, or the stand-in Lindle itself. Each on the thread given.
class local_flood_t {
public:
  local_flood_t(boost::asio::io_context& io, const std::string& socket, std::size_t connections, std::size_t under_way)
  {
    for (std::size_t c = 0; c < connections; ++c) {
      clients_.push_back(std::make_unique<vx::testbed::url_check_client_t>(io, socket));
      for (std::size_t n = 0; n < under_way; ++n) ask(*clients_.back());
    }
  }

  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> failed{0};

private:
  void ask(vx::testbed::url_check_client_t& client)
  {
    std::string url = "http://flood.example/" + std::to_string(++serial_) + "/";
    url.resize(100, 'f');
    client.check({url, {}, {}}, [this, &client](const lq::UrlResult& result) {
      if (result.error() != 0) ++failed;
      ++answered;
      ask(client);
    });
  }

  std::vector<std::unique_ptr<vx::testbed::url_check_client_t>> clients_;
  std::uint64_t serial_ = 0;
};

// Answers a second from `count` between the middle of a run and its end.
struct rate_meter_t {
  std::size_t at_middle = 0;
  clock_type::time_point middle;
  bool taken = false;

  void mark(std::size_t count)
  {
    at_middle = count;
    middle = clock_type::now();
    taken = true;
  }
  double rate(std::size_t count) const
  {
    if (!taken) return 0;
    const double seconds = seconds_since(middle);
    return seconds > 0 ? static_cast<double>(count - at_middle) / seconds : 0;
  }
};

struct figures_t {
  std::size_t honest_sent = 0, honest_answered = 0;
  double slowest_honest = 0;
  double worst_ping = 0;
  std::size_t idle_mib = 0, flooded_mib = 0;
  std::size_t flood_answered = 0;
  std::size_t flood_links = 0, flood_opened = 0;
  double seconds = 0;
  // The flood's answers a second over the second half of the run.
  double rate = 0;
  std::size_t failed = 0;
  // Of the requesting node, for its own flood.
  std::size_t requesting_idle_mib = 0, requesting_flooded_mib = 0;
};

// Long enough that the second half holds one measure of the least round
// trip (every 30 s) and no warm-up.
const double run_length = vx::bench::sized(40.0, 4.0);

// One run: the stand-in Lindle with `lindle_args`, node a serving, node b
// the honest node, and `sources` x `links` flooding links; or, with
// `local_clients`, that many local clients of node b keeping
// `local_under_way` checks each under way through its uplink instead.
bool run(const std::vector<std::string>& lindle_args, std::size_t sources, std::size_t links, figures_t& figures,
         std::size_t local_clients = 0, std::size_t local_under_way = 0)
{
  vx::test::temp_dir_t dir;
  const std::string lindle_socket = dir.file("lindle.sock");
  std::ofstream(dir.file("urls.table")) << "http://infected.example/ 1\n";
  if (std::system(("openssl genrsa -traditional -out '" + dir.file("rsa.key") + "' 2048 2>/dev/null").c_str()) != 0)
    return false;
  const group* g = ::getgrgid(::getegid());
  const std::string common = "log_level: LOG_LEVEL_WARNING\nactual_log { type: STDERR }\ntrusted_group: \"" +
                             std::string(g ? g->gr_name : "root") + "\"\nurl_channel: true\n";
  const unsigned short port = static_cast<unsigned short>(20000 + ::getpid() % 20000);
  std::ofstream(dir.file("a.conf")) << common << "lindle_adaptor_path: \"" << dir.file("a-adaptor.sock") << "\"\n"
                                    << "rsa_key_path: \"" << dir.file("rsa.key") << "\"\n"
                                    << "listen_address { socket { address: \"127.0.0.1\" port: " << port << " } }\n";
  std::ofstream(dir.file("b.conf")) << common << "lindle_adaptor_path: \"" << dir.file("b-adaptor.sock") << "\"\n"
                                    << "url_uplink { socket { address: \"127.0.0.1\" port: " << port << " } }\n";
  const std::string orsad = build_dir() + "/testbed/orsad/orsad";
  const std::string daemon = build_dir() + "/src/core/zelta-vexad";
  std::vector<std::string> lindle_argv = {build_dir() + "/testbed/lindle/lindle", "--socket", lindle_socket,
                                          "--quiet", "--table", dir.file("urls.table")};
  lindle_argv.insert(lindle_argv.end(), lindle_args.begin(), lindle_args.end());
  child_t lindle(lindle_argv, "/dev/null");
  child_t node_a({orsad, "--daemon", daemon, "--config", dir.file("a.conf"), "--lindle-socket", lindle_socket},
                 dir.file("a.log"));
  if (!wait_for_socket(lindle_socket) || !wait_for_socket(dir.file("a-adaptor.sock"))) return false;
  child_t node_b({orsad, "--daemon", daemon, "--config", dir.file("b.conf")}, dir.file("b.log"));
  if (!wait_for_socket(dir.file("b-adaptor.sock"))) return false;
  const pid_t serving = node_a.first_child();
  boost::asio::io_context io;

  // The honest node's link, made before the flood and then idle.
  vx::testbed::url_check_client_t honest(io, dir.file("b-adaptor.sock"));
  bool warm = false;
  honest.check({"http://infected.example/", {}, {}}, [&](const lq::UrlResult&) { warm = true; });
  while (!warm) io.run_one();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  figures.idle_mib = resident_bytes(serving) >> 20;

  const pid_t requesting = node_b.first_child();
  figures.requesting_idle_mib = resident_bytes(requesting) >> 20;

  vx::test::flood_counts_t counts;
  std::list<vx::test::flood_link_t> flood;
  std::optional<local_flood_t> local;
  // Set once the local flood runs, on its thread.
  std::atomic<local_flood_t*> local_flood{nullptr};
  vx::test::peer_thread_t thread;
  const auto keys = vx::test::keys_of_one_modulus(sources * links);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  thread.post([&] {
    if (local_clients > 0) {
      local_flood = &local.emplace(thread.io(), dir.file("b-adaptor.sock"), local_clients, local_under_way);
      ++counts.opened;
      return;
    }
    for (std::size_t s = 0; s < sources; ++s)
      for (std::size_t l = 0; l < links; ++l) {
        const auto id = vx::link::node_id_t{static_cast<std::uint32_t>(0xF1000000 + s * 0x100 + l)};
        flood.emplace_back(thread.io(), vx::test::peer_credentials(id, keys[s * links + l]), counts);
        flood.back().start_flooding(boost::asio::ip::make_address("127.0.0." + std::to_string(2 + s)), endpoint);
      }
  });
  // What the flood had answered: the local one counts its own.
  const auto flood_answered = [&]() -> std::size_t {
    if (local_clients == 0) return counts.answered;
    const local_flood_t* flood = local_flood;
    return flood ? flood->answered.load() : 0;
  };

  // Local checks at the serving node, which has no uplink: its loop answers
  // each alone, so their round trip is the loop's latency.
  vx::testbed::url_check_client_t pinger(io, dir.file("a-adaptor.sock"));
  const double length = run_length;
  const auto start = clock_type::now();
  std::size_t peak = 0, requesting_peak = 0;
  rate_meter_t meter;
  bool rate_taken = false;
  std::function<void()> ping = [&] {
    const auto sent = clock_type::now();
    pinger.check({"http://ping.example/", {}, {}}, [&, sent](const lq::UrlResult&) {
      figures.worst_ping = std::max(figures.worst_ping, seconds_since(sent));
      if (seconds_since(start) < length) ping();
    });
  };
  std::function<void()> ask = [&] {
    const auto sent = clock_type::now();
    ++figures.honest_sent;
    honest.check({"http://infected.example/", {}, {}}, [&, sent](const lq::UrlResult& result) {
      if (result.error() == 0 && result.categories_size() == 1) ++figures.honest_answered;
      figures.slowest_honest = std::max(figures.slowest_honest, seconds_since(sent));
      if (seconds_since(start) < length) ask();
    });
  };
  // The honest node starts once the flood has filled its shares.
  boost::asio::steady_timer later(io);
  bool asking = false;
  std::function<void()> sample = [&] {
    peak = std::max(peak, resident_bytes(serving));
    // The requesting node's own flood is of the honest node's one uid.
    if (!asking && local_clients == 0 && seconds_since(start) > length / 4) {
      asking = true;
      ask();
    }
    if (local_clients > 0) requesting_peak = std::max(requesting_peak, resident_bytes(requesting));
    if (!meter.taken && seconds_since(start) >= length / 2) meter.mark(flood_answered());
    if (seconds_since(start) >= length) {
      if (!rate_taken) figures.rate = meter.rate(flood_answered());
      rate_taken = true;
      return;
    }
    later.expires_after(std::chrono::milliseconds(100));
    later.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) sample();
    });
  };
  ping();
  sample();
  // Until the last answers come: none is given up.
  while (seconds_since(start) < length || honest.pending() > 0 || pinger.pending() > 0) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    if (seconds_since(start) > length + 60) break;
  }
  if (!rate_taken) figures.rate = meter.rate(flood_answered());
  figures.seconds = seconds_since(start);
  figures.flooded_mib = std::max(peak, resident_bytes(serving)) >> 20;
  figures.flood_answered = flood_answered();
  if (const local_flood_t* flood = local_flood) {
    figures.failed = flood->failed;
    figures.requesting_flooded_mib = std::max(requesting_peak, resident_bytes(requesting)) >> 20;
  }
  thread.stop([&] {
    flood.clear();
    local.reset();
  });
  // A loaded machine may not have linked every flooding node within a short
  // run: the figures say how many flooded, and only none at all is a failure.
  figures.flood_links = local_clients > 0 ? 1 : sources * links;
  figures.flood_opened = counts.opened;
  return counts.opened > 0;
}

// The stand-in Lindle's own rate with `lindle_args`: `connections` local
// clients keep `under_way` checks each under way straight at it; answers a
// second over the second half of the run.
double lindle_alone(const std::vector<std::string>& lindle_args, std::size_t connections, std::size_t under_way)
{
  vx::test::temp_dir_t dir;
  const std::string lindle_socket = dir.file("lindle.sock");
  std::vector<std::string> lindle_argv = {build_dir() + "/testbed/lindle/lindle", "--socket", lindle_socket, "--quiet"};
  lindle_argv.insert(lindle_argv.end(), lindle_args.begin(), lindle_args.end());
  child_t lindle(lindle_argv, "/dev/null");
  if (!wait_for_socket(lindle_socket)) return 0;
  vx::test::peer_thread_t thread;
  std::optional<local_flood_t> flood;
  std::atomic<bool> started{false};
  thread.post([&] {
    flood.emplace(thread.io(), lindle_socket, connections, under_way);
    started = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::duration<double>(run_length / 2));
  rate_meter_t meter;
  meter.mark(flood->answered);
  std::this_thread::sleep_for(std::chrono::duration<double>(run_length / 2));
  const double rate = meter.rate(flood->answered);
  thread.stop([&] { flood.reset(); });
  return rate;
}

void print(const char* name, const figures_t& f)
{
  std::printf("  %-44s honest %zu/%zu answered, slowest %.3f s; resident %zu -> %zu MiB (+%zu); worst ping %.3f s; "
              "flood of %zu/%zu links answered %zu in %.1f s, %.0f/s in the second half\n",
              name, f.honest_answered, f.honest_sent, f.slowest_honest, f.idle_mib, f.flooded_mib,
              f.flooded_mib > f.idle_mib ? f.flooded_mib - f.idle_mib : 0, f.worst_ping, f.flood_opened, f.flood_links,
              f.flood_answered, f.seconds, f.rate);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  struct scenario_t {
    const char* name;
    std::vector<std::string> lindle;
    std::size_t sources, links;
  };
  const std::vector<std::string> slow = {"--rate", "850", "--max-backlog", "4096"};
  const std::vector<std::string> unpaced = {};
  const std::vector<std::string> latent = {"--latency-ms", "300"};
  const scenario_t scenarios[] = {
      {"Lindle at 850/s, 1 source x 16 links", slow, 1, 16},
      {"Lindle at 850/s, 16 sources x 1 link", slow, 16, 1},
      {"Lindle reading all, 1 source x 16 links", unpaced, 1, 16},
      {"Lindle reading all, 16 sources x 1 link", unpaced, 16, 1},
      {"Lindle of 300 ms, 1 source x 16 links", latent, 1, 16},
      {"Lindle of 300 ms, 16 sources x 1 link", latent, 16, 1},
  };
  std::printf("URL flood at the serving node; goals: every honest check answered, each within 5 s; resident size "
              "within +128 MiB of idle; worst local round trip <= 0.5 s\n");
  int status = 0;
  std::vector<figures_t> figures;
  for (const auto& s : scenarios) {
    figures_t& f = figures.emplace_back();
    if (!run(s.lindle, s.sources, s.links, f)) {
      std::fprintf(stderr, "%s: the nodes did not start, or no flooding node linked\n", s.name);
      status = 1;
      continue;
    }
    print(s.name, f);
  }

  // The same checks kept under way straight at the Lindle of 300 ms.
  const double alone = lindle_alone(latent, 16, checks_under_way);
  std::printf("\nAnswers a second at the Lindle of 300 ms beside the lesser of its own rate (%.0f/s with 16 x %zu "
              "checks under way straight at it) and the same flood's at the Lindle that answers at once "
              "(goal >= 0.8)\n",
              alone, checks_under_way);
  for (std::size_t shape = 0; shape < 2; ++shape) {
    const double reference = std::min(alone, figures[2 + shape].rate);
    std::printf("  %-24s %9.0f/s beside %9.0f/s: ratio %.2f\n", shape == 0 ? "1 source x 16 links" : "16 sources x 1 link",
                figures[4 + shape].rate, reference, reference > 0 ? figures[4 + shape].rate / reference : 0.0);
  }

  // The requesting node's own checks: local clients of node b, one uid.
  constexpr std::size_t local_clients = 8, local_under_way = 4096;
  std::printf("\nThe requesting node's own checks, %zu local clients x %zu under way through its uplink\n",
              local_clients, local_under_way);
  figures_t at_latent, at_unpaced;
  for (auto [name, args, f] : {std::tuple{"Lindle reading all", &unpaced, &at_unpaced},
                               std::tuple{"Lindle of 300 ms", &latent, &at_latent}}) {
    if (!run(*args, 0, 0, *f, local_clients, local_under_way)) {
      std::fprintf(stderr, "%s: the nodes did not start, or the local clients did not connect\n", name);
      status = 1;
      continue;
    }
    std::printf("  %-24s %9.0f/s in the second half, %zu failed; requesting node %zu -> %zu MiB, serving node %zu -> "
                "%zu MiB; worst ping at the serving node %.3f s\n",
                name, f->rate, f->failed, f->requesting_idle_mib, f->requesting_flooded_mib, f->idle_mib,
                f->flooded_mib, f->worst_ping);
    std::fflush(stdout);
  }
  const double local_alone = lindle_alone(latent, local_clients, local_under_way);
  const double reference = std::min(local_alone, at_unpaced.rate);
  std::printf("  Lindle of 300 ms alone   %9.0f/s; ratio %.2f beside the lesser of it and the rate at the Lindle "
              "reading all (goal >= 0.8)\n",
              local_alone, reference > 0 ? at_latent.rate / reference : 0.0);
  benchmark::Shutdown();
  return status;
}
