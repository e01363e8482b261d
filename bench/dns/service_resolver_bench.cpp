// SRV resolutions per second against dnsmasq, beside c-ares resolving the
// same names the same way (SRV, then AAAA and A of every target) in the same
// run, with 1 and 64 resolutions in flight. The resolver asks port 53, so the
// bench runs in a network namespace of its own with dnsmasq on 127.0.0.1:53.
// Prints each rate's ratio to c-ares's.

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <sys/select.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "cf/log_sink.hpp"
#include "dns/service_resolver.hpp"
#include "support/dnsmasq.hpp"
#include "support/ratio_reporter.hpp"  // bench/support
#include "support/small_run.hpp"      // bench/support

namespace {

constexpr int names = 64;

std::string records() {
  std::string text = "host-record=node1.example.test,10.0.0.1,fd00::1\nhost-record=node2.example.test,10.0.0.2\n";
  for (int i = 0; i < names; ++i) {
    const std::string srv = "_s" + std::to_string(i) + "._tcp.example.test";
    text += "srv-host=" + srv + ",node1.example.test,7001,10,60\n";
    text += "srv-host=" + srv + ",node2.example.test,7002,10,40\n";
  }
  return text;
}

std::string service(int i) { return "s" + std::to_string(i); }

// Both sides keep `in_flight` resolutions under way: each completion starts
// the next, of the name after it among `distinct` names. Items are completed
// resolutions; a resolution that came back with fewer than its three
// endpoints (a lost lookup) counts as short.
constexpr int endpoints_per_name = 3;
// Completions per timed iteration.
constexpr int per_iteration = 16;

// The timed loop of both sides: `step` handles events until per_iteration
// more resolutions completed; the items are those completed while timed.
template <class Step>
void time_completions(benchmark::State& state, const std::int64_t& completed, Step step) {
  std::int64_t first = 0;
  bool counting = false;
  for (auto _ : state) {
    if (!counting) {
      first = completed;
      counting = true;
    }
    const std::int64_t target = completed + per_iteration;
    while (completed < target) step();
  }
  state.SetItemsProcessed(completed - first);
}

void resolver(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int distinct = static_cast<int>(state.range(1));
  boost::asio::io_context io;
  vx::dns::config_t config;
  config.nameservers = {boost::asio::ip::make_address("127.0.0.1")};
  config.timeout = 1;
  vx::dns::service_resolver_t resolver(io, config);
  if (std::getenv("VX_BENCH_LOG")) {
    vx::util::log_threshold = 0;
    vx::util::log_sink = [](vx::util::log_level_t, const std::string& text) { std::cerr << text << "\n"; };
  }
  std::int64_t completed = 0;
  std::int64_t short_results = 0;
  bool stopping = false;
  int next = 0;
  std::function<void()> start = [&] {
    resolver.resolve({service(next++ % distinct), "tcp", "example.test"},
                     [&](std::exception_ptr e, const vx::dns::service_resolver_t::results_t& r) {
                       ++completed;
                       if (e || r.size() != endpoints_per_name) ++short_results;
                       if (!stopping) start();
                     });
  };
  for (int i = 0; i < in_flight; ++i) start();
  time_completions(state, completed, [&io] { io.run_one(); });
  state.counters["short"] = static_cast<double>(short_results);
  stopping = true;
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

// The same work with c-ares: ares_query for the SRV records, then for the
// AAAA and A records of each target.
struct cares_t {
  ares_channel channel = nullptr;
  int in_flight = 0;

  std::function<void()> on_done;
  std::int64_t short_results = 0;

  cares_t() {
    ares_library_init(ARES_LIB_INIT_ALL);
    // The same patience as the resolver's: 1 s per try, 4 tries.
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH;
    options.timeout = 1000;
    options.tries = 4;
    ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    ares_set_servers_ports_csv(channel, "127.0.0.1:53");
  }
  ~cares_t() {
    ares_destroy(channel);
    ares_library_cleanup();
  }

  struct resolution_t {
    cares_t* owner;
    std::vector<unsigned short> ports;
    std::map<std::string, std::vector<std::string>> addresses;
    int waiting = 0;
  };
  struct lookup_t {
    resolution_t* resolution;
    std::string target;
    int type;
  };

  void resolve(const std::string& name) {
    ++in_flight;
    auto* r = new resolution_t{this, {}, {}, 0};
    ares_query(channel, name.c_str(), ns_c_in, ns_t_srv, &cares_t::on_srv, r);
  }

  static void on_srv(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* r = static_cast<resolution_t*>(arg);
    ares_srv_reply* replies = nullptr;
    if (status != ARES_SUCCESS || ares_parse_srv_reply(abuf, alen, &replies) != ARES_SUCCESS) {
      r->owner->finish(r);
      return;
    }
    std::vector<std::string> targets;
    for (auto* s = replies; s != nullptr; s = s->next) {
      r->ports.push_back(s->port);
      if (r->addresses.emplace(s->host, std::vector<std::string>{}).second) targets.push_back(s->host);
    }
    ares_free_data(replies);
    r->waiting = static_cast<int>(targets.size()) * 2;
    for (const auto& target : targets) {
      ares_query(r->owner->channel, target.c_str(), ns_c_in, ns_t_aaaa, &cares_t::on_address,
                 new lookup_t{r, target, ns_t_aaaa});
      ares_query(r->owner->channel, target.c_str(), ns_c_in, ns_t_a, &cares_t::on_address,
                 new lookup_t{r, target, ns_t_a});
    }
  }

  static void on_address(void* arg, int status, int, unsigned char* abuf, int alen) {
    std::unique_ptr<lookup_t> lookup(static_cast<lookup_t*>(arg));
    resolution_t* r = lookup->resolution;
    if (status == ARES_SUCCESS) {
      char text[INET6_ADDRSTRLEN];
      if (lookup->type == ns_t_a) {
        ares_addrttl ttls[16];
        int n = 16;
        if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) == ARES_SUCCESS)
          for (int i = 0; i < n; ++i) r->addresses[lookup->target].push_back(inet_ntop(AF_INET, &ttls[i].ipaddr, text, sizeof text));
      } else {
        ares_addr6ttl ttls[16];
        int n = 16;
        if (ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n) == ARES_SUCCESS)
          for (int i = 0; i < n; ++i)
            r->addresses[lookup->target].push_back(inet_ntop(AF_INET6, &ttls[i].ip6addr, text, sizeof text));
      }
    }
    if (--r->waiting == 0) r->owner->finish(r);
  }

  void finish(resolution_t* r) {
    std::size_t found = 0;
    for (const auto& [target, list] : r->addresses) found += list.size();
    if (found != endpoints_per_name) ++short_results;
    delete r;
    --in_flight;
    if (on_done) on_done();
  }

  // One wait for events and their handling.
  void step() {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int n = ares_fds(channel, &readers, &writers);
    timeval wait{};
    timeval* limit = ares_timeout(channel, nullptr, &wait);
    ::select(n, &readers, &writers, nullptr, limit);
    ares_process(channel, &readers, &writers);
  }

  void drain() {
    on_done = nullptr;
    while (in_flight > 0) step();
  }
};

void c_ares(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int distinct = static_cast<int>(state.range(1));
  cares_t cares;
  std::int64_t completed = 0;
  int next = 0;
  auto start = [&] { cares.resolve("_" + service(next++ % distinct) + "._tcp.example.test"); };
  cares.on_done = [&] {
    ++completed;
    start();
  };
  for (int i = 0; i < in_flight; ++i) start();
  time_completions(state, completed, [&cares] { cares.step(); });
  state.counters["short"] = static_cast<double>(cares.short_results);
  cares.drain();
}

const double min_time = vx::bench::sized(1.0, 0.01);

// {in flight, distinct names}; "one name" keeps 64 resolutions of a single
// name under way, which the resolver joins into one and c-ares does not.
BENCHMARK(c_ares)->Name("c-ares/1")->Args({1, 1})->UseRealTime()->MinTime(min_time);
BENCHMARK(resolver)->Name("resolver/1")->Args({1, 1})->UseRealTime()->MinTime(min_time);
BENCHMARK(c_ares)->Name("c-ares/64")->Args({64, names})->UseRealTime()->MinTime(min_time);
BENCHMARK(resolver)->Name("resolver/64")->Args({64, names})->UseRealTime()->MinTime(min_time);
BENCHMARK(c_ares)->Name("c-ares/64_one_name")->Args({64, 1})->UseRealTime()->MinTime(min_time);
BENCHMARK(resolver)->Name("resolver/64_one_name")->Args({64, 1})->UseRealTime()->MinTime(min_time);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = std::string("--benchmark_repetitions=") + vx::bench::sized("7", "2");
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (!vx::test::enter_private_network()) {
    std::cerr << "needs a network namespace of its own (run as root)\n";
    return vx::bench::cannot_run;
  }
  vx::test::dnsmasq_t dnsmasq(records(), "127.0.0.1", 53);
  vx::bench::ratio_reporter_t reporter("items_per_second", vx::bench::ratio_reporter_t::runs_t::medians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nSRV resolutions/s, ratio to c-ares in the same run (target >= 1.0)\n";
  for (const char* load : {"1", "64", "64_one_name"}) {
    const auto ours = reporter.rates.find(std::string("resolver/") + load);
    const auto theirs = reporter.rates.find(std::string("c-ares/") + load);
    if (ours == reporter.rates.end() || theirs == reporter.rates.end() || theirs->second <= 0) continue;
    std::printf("  %-14s resolver %9.0f/s  c-ares %9.0f/s  ratio %.2f\n", load, ours->second, theirs->second,
                ours->second / theirs->second);
  }
  // Datagrams the kernel dropped in the namespace: a rate bound by losses
  // (and the re-sends after them) shows here.
  std::ifstream snmp("/proc/self/net/snmp");
  for (std::string line; std::getline(snmp, line);)
    if (line.rfind("Udp:", 0) == 0) std::cout << "  " << line << "\n";
  benchmark::Shutdown();
  return 0;
}
