// URL checks per second that local clients get through a two-node mesh
// (client -> node b's Lindle adaptor -> URL channel -> node a -> Lindle),
// beside the same checks sent straight to the same stand-in Lindle in the
// same run, with 1 and 64 concurrent clients, each keeping one check under
// way. Prints each mesh rate's ratio to the direct rate.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "support/ratio_reporter.hpp"  // bench/support
#include "support/child_process.hpp"  // bench/support
#include "support/small_run.hpp"      // bench/support
#include "support/temp_dir.hpp"
#include "url_check/url_check_client.hpp"  // testbed

namespace {

// Reads the environment on each call, so VX_BUILD_DIR can point one binary at another build tree.
// A variable that is set but empty still wins over the compiled-in default.
std::string build_dir()
{
  const char* dir = std::getenv("VX_BUILD_DIR");
  return dir ? dir : VX_DEFAULT_BUILD_DIR;
}

using vx::bench::child_t;
using vx::bench::wait_for_socket;

constexpr int table_size = 64;

std::string url(int i) { return "http://site" + std::to_string(i) + ".example/"; }

// The stand-in Lindle, node a (the uplink, asking that Lindle) and node b
// (whose URL uplink is node a), for the whole run.
struct mesh_t {
  // Declared first because the socket paths below are initialised from it, and because members are
  // destroyed in reverse order, so the child handles go before the directory.
  vx::test::temp_dir_t dir;
  std::unique_ptr<child_t> lindle, node_a, node_b;
  std::string lindle_socket = dir.file("lindle.sock");
  std::string adaptor_b = dir.file("b-adaptor.sock");

  bool start()
  {
    std::ofstream table(dir.file("urls.table"));
    // The number runs from 1 to 17 and then wraps: i = 16 gives 17 and i = 17 gives 1. It is never
    // 0.
    for (int i = 0; i < table_size; ++i) table << url(i) << " " << (i % 17 + 1) << "\n";
    // Flushes the rows to disk before the Lindle is started with this path.
    table.close();
    if (std::system(("openssl genrsa -traditional -out '" + dir.file("rsa.key") + "' 2048 2>/dev/null").c_str()) != 0)
      return false;
    // The group entry may be missing for this gid, in which case "root" is written. The name is
    // copied into `common` straight away, as getgrgid returns static storage.
    const group* g = ::getgrgid(::getegid());
    const std::string common = "log_level: LOG_LEVEL_WARNING\nactual_log { type: STDERR }\ntrusted_group: \"" +
                               std::string(g ? g->gr_name : "root") + "\"\nurl_channel: true\n";
    // Gives a port from 20000 to 39999; pid 45123 gives 25123. Node a listens on it and node b's
    // uplink names it, so both files must use the same value.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    std::ofstream(dir.file("a.conf")) << common << "lindle_adaptor_path: \"" << dir.file("a-adaptor.sock") << "\"\n"
                                      << "rsa_key_path: \"" << dir.file("rsa.key") << "\"\n"
                                      << "listen_address { socket { address: \"127.0.0.1\" port: " << port << " } }\n";
    std::ofstream(dir.file("b.conf")) << common << "lindle_adaptor_path: \"" << adaptor_b << "\"\n"
                                      << "url_uplink { socket { address: \"127.0.0.1\" port: " << port << " } }\n";
    const std::string orsad = build_dir() + "/testbed/orsad/orsad";
    const std::string daemon = build_dir() + "/src/core/zelta-vexad";
    lindle = std::make_unique<child_t>(std::vector<std::string>{build_dir() + "/testbed/lindle/lindle", "--socket",
                                                                lindle_socket, "--table", dir.file("urls.table")},
                                       "/dev/null");
    // Only node a is given the Lindle's socket. Node b gets none, so its checks have to take the
    // uplink.
    node_a = std::make_unique<child_t>(
        std::vector<std::string>{orsad, "--daemon", daemon, "--config", dir.file("a.conf"), "--lindle-socket",
                                 lindle_socket},
        dir.file("a.log"));
    // Node b is started only once both of these sockets are there, since its uplink is node a.
    if (!wait_for_socket(lindle_socket) || !wait_for_socket(dir.file("a-adaptor.sock"))) return false;
    node_b = std::make_unique<child_t>(std::vector<std::string>{orsad, "--daemon", daemon, "--config", dir.file("b.conf")},
                                       dir.file("b.log"));
    return wait_for_socket(adaptor_b);
  }
};

mesh_t* mesh = nullptr;

// `clients` connections, each with one check under way: every answer starts
// the next check on its connection. Items are answers; failed ones counted.
void run(benchmark::State& state, const std::string& socket)
{
  const int clients = static_cast<int>(state.range(0));
  boost::asio::io_context io;
  std::vector<std::unique_ptr<vx::testbed::url_check_client_t>> connections;
  std::int64_t answered = 0, failed = 0;
  int next = 0;
  // A std::function so that the callback can call it again. It captures locals by reference, so it
  // must not run after this function returns.
  std::function<void(vx::testbed::url_check_client_t&)> ask = [&](vx::testbed::url_check_client_t& client) {
    // The index is shared by all connections, so 64 clients open with 64 different URLs, and the
    // 65th check starts over at the first.
    client.check({url(next++ % table_size), {}, {"192.0.2.1"}}, [&](const lq::UrlResult& result) {
      ++answered;
      // Every URL asked has a row in the table, so an answer without categories counts as failed
      // just as an error does.
      if (result.error() != 0 || result.categories_size() == 0) ++failed;
      ask(client);
    });
  };
  for (int i = 0; i < clients; ++i) connections.push_back(std::make_unique<vx::testbed::url_check_client_t>(io, socket));
  for (auto& c : connections) ask(*c);
  // Warm up: the mesh opens its link and channel on the first check.
  while (answered < clients) io.run_one();
  // Answers from the warm-up are left out of the rate, though `failed` still includes them.
  const std::int64_t first = answered;
  for (auto _ : state) {
    // One iteration is 64 further answers from all connections together, not 64 from each. Any
    // answers beyond the target still count in the total below.
    const std::int64_t target = answered + 64;
    while (answered < target) io.run_one();
  }
  state.SetItemsProcessed(answered - first);
  state.counters["failed"] = static_cast<double>(failed);
  // Each answer started another check, so some are still under way here. The io_context is not run
  // again, and they are not counted.
  for (auto& c : connections) c->close();
}

// Must stay above the registrations, which read it during static initialisation in the order of
// this file.
const double min_time = vx::bench::sized(1.0, 0.01);

void direct(benchmark::State& state) { run(state, mesh->lindle_socket); }
void through_mesh(benchmark::State& state) { run(state, mesh->adaptor_b); }

// Real time is needed because most of the work happens in other processes, whose CPU time this one
// would not see.
BENCHMARK(direct)->Name("direct/1")->Arg(1)->UseRealTime()->MinTime(min_time);
BENCHMARK(through_mesh)->Name("mesh/1")->Arg(1)->UseRealTime()->MinTime(min_time);
BENCHMARK(direct)->Name("direct/64")->Arg(64)->UseRealTime()->MinTime(min_time);
BENCHMARK(through_mesh)->Name("mesh/64")->Arg(64)->UseRealTime()->MinTime(min_time);

}  // namespace

int main(int argc, char** argv)
{
  ::signal(SIGPIPE, SIG_IGN);
  // Holds pointers only, so the three option strings must outlive the call to Initialize.
  std::vector<char*> args(argv, argv + argc);
  // Mixes the repetitions of the direct and mesh runs, so that a drift in the machine's load falls
  // on both sides of the ratio.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = std::string("--benchmark_repetitions=") + vx::bench::sized("5", "2");
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  // Placed ahead of the caller's own arguments, so the same flag given on the command line is
  // parsed later and wins.
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  mesh_t the_mesh;
  if (!the_mesh.start()) {
    std::cerr << "the mesh did not start; logs in " << the_mesh.dir.path() << "\n";
    return 1;
  }
  // The benchmark functions take nothing but the state, so they reach the mesh through this
  // pointer. It has to be set before the benchmarks run.
  mesh = &the_mesh;
  vx::bench::ratio_reporter_t reporter("items_per_second", vx::bench::ratio_reporter_t::runs_t::medians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nURL checks/s, through the two-node mesh beside straight to the stand-in Lindle (target with 64 "
               "clients >= 0.55)\n";
  for (const char* load : {"1", "64"}) {
    const auto ours = reporter.rates.find(std::string("mesh/") + load);
    const auto theirs = reporter.rates.find(std::string("direct/") + load);
    // A filter on the command line can leave out either side; that load is then skipped, as is a
    // direct rate of zero, which would be the divisor.
    if (ours == reporter.rates.end() || theirs == reporter.rates.end() || theirs->second <= 0) continue;
    // For example, 6000/s through the mesh beside 10000/s direct prints 0.60. The figure is only
    // printed and does not change the exit status.
    std::printf("  %-3s clients  mesh %9.0f/s  direct %9.0f/s  ratio %.2f\n", load, ours->second, theirs->second,
                ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
