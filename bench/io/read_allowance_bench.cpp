// What a large message's end costs the read allowance of a socket whose
// other clients all wait for bytes: 240 waiting streams of one party, and of
// 240 parties, beside one waiting stream, in the same run. Each end frees
// what one waiting stream needs; only that one is woken, the others wait on
// untouched. Prints the ratio of the time per message end to that reference.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "io/read_allowance.hpp"
#include "support/ratio_reporter.hpp"  // bench/support

namespace {

using vx::io::read_allowance_t;

constexpr std::size_t message = 1 << 20;

// One stream finishes a large message; the oldest waiting stream gets its
// bytes, finishes in turn and waits again at the back.
void bm_message_end(benchmark::State& state)
{
  const auto waiting = static_cast<std::size_t>(state.range(0));
  const bool party_each = state.range(1) != 0;
  read_allowance_t allowance(message);
  std::vector<read_allowance_t::share_position_t> shares;
  for (std::size_t i = 0; i <= waiting; ++i) {
    shares.push_back(allowance.join(party_each ? i : 0));
    allowance.claim(shares.back(), message);
  }
  if (!allowance.take(shares[0], message)) std::abort();
  std::size_t woken = 0;
  std::function<void(std::size_t)> wait = [&](std::size_t i) {
    allowance.wait(shares[i], message, [&, i] {
      woken = i;
    });
  };
  for (std::size_t i = 1; i <= waiting; ++i) wait(i);
  std::size_t holder = 0;
  for (auto _ : state) {
    allowance.give_back(shares[holder]);
    allowance.claim(shares[holder], message);
    wait(holder);
    holder = woken;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Waiting streams, and whether each is a party of its own.
BENCHMARK(bm_message_end)->Args({1, 0})->Args({240, 0})->Args({240, 1});

class allowance_reporter_t : public vx::bench::run_reporter_t {
public:
  void print_ratios() const
  {
    const auto one = rates_.find("bm_message_end/1/0");
    if (one == rates_.end()) return;
    std::printf("\n%-18s %14s %14s %8s\n", "waiting/parties", "ends/s", "us per end", "ratio");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("bm_message_end/", 0) != 0) continue;
      std::printf("%-18s %14.0f %14.3f %8.2f\n", name.c_str() + 15, rate, 1e6 / rate, one->second / rate);
    }
  }

private:
  void keep(const Run& run) override
  {
    if (run.run_type != Run::RT_Iteration) return;
    const auto items = run.counters.find("items_per_second");
    if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second.value;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  allowance_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}
