// URL checks of an honest node while others flood the serving node: one
// source over 16 links (a new key per link) and 16 sources with one link
// each keep their URL channels full of checks of 100-byte URLs, at a
// stand-in Lindle that answers 850 checks a second and at one that reads
// everything at once. Prints, for each, the honest node's checks answered
// and the slowest of them (goal: all, each within 5 s), the serving node's
// resident size beside its idle size (goal: within +128 MiB) and the worst
// round trip of a local check at the serving node, which its loop answers
// alone (goal: at most 0.5 s).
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "integration/peer_links.hpp"  // tests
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

constexpr std::size_t checks_under_way = 8192;
constexpr std::size_t refill = 256;

// One link holding one URL channel that it keeps full of checks.
class flood_link_t : public vx::test::sourced_link_t {
public:
  flood_link_t(boost::asio::io_context& io, std::shared_ptr<const vx::link::client_credentials_t> credentials,
               std::atomic<std::size_t>& answered, std::atomic<std::size_t>& opened)
      : sourced_link_t(io, std::move(credentials), vx::channel::url::channel_type), answered_(answered), opened_(opened)
  {
  }

  void start(const boost::asio::ip::address& source, const tcp::endpoint& endpoint)
  {
    open(source, endpoint, [this](std::unique_ptr<vx::io::message_stream_t> stream) {
      if (!stream) return;
      stream_ = std::move(stream);
      ++opened_;
      send(checks_under_way);
      receive();
    });
  }

private:
  void send(std::size_t count)
  {
    auto messages = std::make_shared<std::vector<std::string>>();
    std::list<boost::asio::const_buffer> buffers;
    messages->reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
      vx::channel::url::ClientMessage message;
      message.mutable_check_url()->set_serial(++serial_);
      std::string url = "http://flood.example/" + std::to_string(serial_) + "/";
      url.resize(100, 'f');
      message.mutable_check_url()->set_url(url);
      messages->push_back(message.SerializeAsString());
      buffers.push_back(boost::asio::buffer(messages->back()));
    }
    stream_->send(std::move(buffers), wrap([messages](std::exception_ptr) {}));
  }

  void receive()
  {
    stream_->receive(wrap([this](std::exception_ptr error, boost::asio::const_buffer) {
      if (error) return;
      ++answered_;
      if (++since_refill_ == refill) {
        since_refill_ = 0;
        send(refill);
      }
      receive();
    }));
  }

  std::atomic<std::size_t>& answered_;
  std::atomic<std::size_t>& opened_;
  std::unique_ptr<vx::io::message_stream_t> stream_;
  std::uint32_t serial_ = 0;
  std::size_t since_refill_ = 0;
};

struct figures_t {
  std::size_t honest_sent = 0, honest_answered = 0;
  double slowest_honest = 0;
  double worst_ping = 0;
  std::size_t idle_mib = 0, flooded_mib = 0;
  std::size_t flood_answered = 0;
  std::size_t flood_links = 0, flood_opened = 0;
  double seconds = 0;
};

// One run: the stand-in Lindle with `lindle_args`, node a serving, node b
// the honest node, and `sources` x `links` flooding links.
bool run(const std::vector<std::string>& lindle_args, std::size_t sources, std::size_t links, figures_t& figures)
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

  std::atomic<std::size_t> answered{0}, opened{0};
  std::list<flood_link_t> flood;
  vx::test::peer_thread_t thread;
  const auto keys = vx::test::keys_of_one_modulus(sources * links);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  thread.post([&] {
    for (std::size_t s = 0; s < sources; ++s)
      for (std::size_t l = 0; l < links; ++l) {
        const auto id = vx::link::node_id_t{static_cast<std::uint32_t>(0xF1000000 + s * 0x100 + l)};
        flood.emplace_back(thread.io(), vx::test::peer_credentials(id, keys[s * links + l]), answered, opened);
        flood.back().start(boost::asio::ip::make_address("127.0.0." + std::to_string(2 + s)), endpoint);
      }
  });

  // Local checks at the serving node, which has no uplink: its loop answers
  // each alone, so their round trip is the loop's latency.
  vx::testbed::url_check_client_t pinger(io, dir.file("a-adaptor.sock"));
  const double length = vx::bench::sized(20.0, 4.0);
  const auto start = clock_type::now();
  std::size_t peak = 0;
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
    if (!asking && seconds_since(start) > length / 4) {
      asking = true;
      ask();
    }
    if (seconds_since(start) >= length) return;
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
  figures.seconds = seconds_since(start);
  figures.flooded_mib = std::max(peak, resident_bytes(serving)) >> 20;
  figures.flood_answered = answered;
  thread.stop([&] { flood.clear(); });
  // A loaded machine may not have linked every flooding node within a short
  // run: the figures say how many flooded, and only none at all is a failure.
  figures.flood_links = sources * links;
  figures.flood_opened = opened;
  return opened > 0;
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
  const scenario_t scenarios[] = {
      {"Lindle at 850/s, 1 source x 16 links", slow, 1, 16},
      {"Lindle at 850/s, 16 sources x 1 link", slow, 16, 1},
      {"Lindle reading all, 1 source x 16 links", {}, 1, 16},
      {"Lindle reading all, 16 sources x 1 link", {}, 16, 1},
  };
  std::printf("URL flood at the serving node; goals: every honest check answered, each within 5 s; resident size "
              "within +128 MiB of idle; worst local round trip <= 0.5 s\n");
  int status = 0;
  for (const auto& s : scenarios) {
    figures_t f;
    if (!run(s.lindle, s.sources, s.links, f)) {
      std::fprintf(stderr, "%s: the nodes did not start, or no flooding node linked\n", s.name);
      status = 1;
      continue;
    }
    std::printf("  %-42s honest %zu/%zu answered, slowest %.3f s; resident %zu -> %zu MiB (+%zu); worst ping "
                "%.3f s; flood of %zu/%zu links answered %zu in %.1f s\n",
                s.name, f.honest_answered, f.honest_sent, f.slowest_honest, f.idle_mib, f.flooded_mib,
                f.flooded_mib > f.idle_mib ? f.flooded_mib - f.idle_mib : 0, f.worst_ping, f.flood_opened, f.flood_links,
                f.flood_answered, f.seconds);
    std::fflush(stdout);
  }
  benchmark::Shutdown();
  return status;
}
