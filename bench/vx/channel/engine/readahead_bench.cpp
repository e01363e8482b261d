// Cost of planning one region fault against the number of present runs
// (10^3, 10^4, 10^5), per run, beside a plain in-order walk of a node-based
// std::map of the same size measured in the same run (what the present set
// would cost as a tree). Prints each series' cost per run and its
// ratio to the 10^3 figure (target: at most 2 at 10^5).
//
// walk: faults at the start and at the end of the file whose widened ranges
// lie in present data, so nothing is planned and the present set stays as it
// is; each walks every run once.
// gap: a fault in a gap in the middle, which plans the gap and the runs
// around it; the planner is restored, untimed, before each fault.
// regions: one fault of n one-byte regions, each in a gap between the n
// present runs, listed from the last to the first; cost per region, ratio to
// 10^3 regions (target: at most 2 at 10^5). 10^5 regions are more than
// a fault is planned one by one (max_fault_regions): they are merged into
// spans first, which that figure includes.
// two_faults: a 16 MiB file and two faults of 80,000 one-byte regions each,
// the second between the regions of the first; the time of both.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "remote_engine/region_spans.hpp"
#include "support/ratio_reporter.hpp"  // bench/support
#include "vx/channel/engine/requesting/readahead.hpp"

namespace {

using vx::channel::engine::readahead_t;
using vx::remote_engine::max_fault_regions;

// Large enough that the margin never starts (its threshold is 2^24 faults).
constexpr std::uint64_t file_size = std::uint64_t{1} << 46;
constexpr std::uint64_t block = 1 << 20;
constexpr std::uint64_t spacing = 65536;

zt::Region region(std::uint64_t offset, std::uint64_t size) {
  zt::Region r;
  r.set_offset(offset);
  r.set_size(size);
  return r;
}

readahead_t::regions_t fault(std::uint64_t offset, std::uint64_t size) {
  readahead_t::regions_t list;
  *list.Add() = region(offset, size);
  return list;
}

// A MiB present at each end and `runs` runs of 1 KiB between them.
readahead_t planner_with(std::int64_t runs) {
  readahead_t planner(file_size);
  planner.add(region(0, block));
  planner.add(region(file_size - block, block));
  for (std::int64_t i = 0; i < runs; ++i) planner.add(region(2 * block + static_cast<std::uint64_t>(i) * spacing, 1024));
  return planner;
}

void walk(benchmark::State& state) {
  auto planner = planner_with(state.range(0));
  const auto at_start = fault(1000, 1);
  const auto at_end = fault(file_size - 1001, 1);
  const auto runs = planner.present().size();
  for (auto _ : state) {
    auto a = planner.plan(at_start);
    auto b = planner.plan(at_end);
    if (!a.empty() || !b.empty()) {
      state.SkipWithError("planned data");
      break;
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  if (planner.present().size() != runs) state.SkipWithError("present set changed");
  state.counters["runs"] = static_cast<double>(runs);
}

void gap(benchmark::State& state) {
  const auto original = planner_with(state.range(0));
  const auto middle = fault(2 * block + static_cast<std::uint64_t>(state.range(0) / 2) * spacing + 30000, 100);
  for (auto _ : state) {
    state.PauseTiming();
    auto planner = original;
    state.ResumeTiming();
    auto planned = planner.plan(middle);
    if (planned.empty()) {
      state.SkipWithError("planned nothing");
      break;
    }
    benchmark::DoNotOptimize(planned);
    state.PauseTiming();
    { auto gone = std::move(planner); }
    state.ResumeTiming();
  }
  state.counters["runs"] = static_cast<double>(original.present().size());
}

void regions(benchmark::State& state) {
  const auto original = planner_with(state.range(0));
  readahead_t::regions_t missed;
  for (std::int64_t i = state.range(0) - 1; i >= 0; --i)
    *missed.Add() = region(2 * block + static_cast<std::uint64_t>(i) * spacing + 30000, 1);
  // One planner restored by assignment, as a scan's planner keeps its storage
  // from fault to fault.
  auto planner = original;
  for (auto _ : state) {
    state.PauseTiming();
    planner = original;
    state.ResumeTiming();
    auto planned = planner.plan(missed);
    // Past max_fault_regions the regions are merged into at most that many
    // spans before they are planned.
    const bool merged = static_cast<std::size_t>(missed.size()) > max_fault_regions;
    if (merged ? planned.empty() || static_cast<std::size_t>(planned.size()) > max_fault_regions
               : planned.size() != missed.size()) {
      state.SkipWithError("planned a different count");
      break;
    }
    benchmark::DoNotOptimize(planned);
    state.PauseTiming();
    { auto gone = std::move(planned); }
    state.ResumeTiming();
  }
  state.counters["regions"] = static_cast<double>(missed.size());
}

void two_faults(benchmark::State& state) {
  constexpr std::uint64_t size = 16u << 20;
  constexpr std::uint64_t count = 80000;
  constexpr std::uint64_t step = size / count;
  readahead_t::regions_t first, second;
  for (std::uint64_t i = 0; i < count; ++i) {
    *first.Add() = region(i * step, 1);
    *second.Add() = region(i * step + step / 2, 1);
  }
  for (auto _ : state) {
    readahead_t planner(size);
    benchmark::DoNotOptimize(planner.plan(first));
    benchmark::DoNotOptimize(planner.plan(second));
  }
}

// The tree reference: visiting every node of a std::map of the same size once.
void map_walk(benchmark::State& state) {
  std::map<std::uint64_t, std::uint64_t> map;
  for (std::int64_t i = 0; i < state.range(0) + 2; ++i) map.emplace(static_cast<std::uint64_t>(i) * spacing, 1024);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& [first, last] : map) sum += last - first;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["runs"] = static_cast<double>(map.size());
}

BENCHMARK(walk)->Name("plan_walk")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(gap)->Name("plan_gap")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(regions)->Name("plan_regions")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(two_faults)->Name("two_faults_of_80000")->Unit(benchmark::kMillisecond);
BENCHMARK(map_walk)->Name("tree_walk")->Arg(1000)->Arg(10000)->Arg(100000);

// Keeps each run's time per iteration and its number of runs.
class per_run_reporter_t : public vx::bench::run_reporter_t {
public:
  std::map<std::string, std::map<std::int64_t, double>> per_run;
  std::map<std::int64_t, double> per_region;
  double two_faults_cpu = -1.0;

  static double unit_scale(benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kSecond: return 1.0;
    case benchmark::kMillisecond: return 1e3;
    case benchmark::kMicrosecond: return 1e6;
    default: return 1e9;
    }
  }

private:
  void keep(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) return;
    const std::string name = run.benchmark_name();
    const std::string series = name.substr(0, name.find('/'));
    const double seconds = run.GetAdjustedRealTime() / unit_scale(run.time_unit);
    if (series == "two_faults_of_80000") {
      two_faults_cpu = run.GetAdjustedCPUTime() / unit_scale(run.time_unit);
      return;
    }
    if (const auto it = run.counters.find("regions"); it != run.counters.end()) {
      per_region[static_cast<std::int64_t>(it->second.value)] = seconds / it->second.value;
      return;
    }
    const auto it = run.counters.find("runs");
    if (it == run.counters.end()) return;
    // plan_walk plans two faults per iteration, each walking every run once.
    const double walks = series == "plan_walk" ? 2.0 : 1.0;
    per_run[series][static_cast<std::int64_t>(it->second.value)] = seconds / walks / it->second.value;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  per_run_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nCost per present run, ratio to the smallest set (target at 10^5: <= 2.0),"
               " and ratio to a tree walk of the same size\n";
  const auto& floor = reporter.per_run["tree_walk"];
  for (const auto& [series, costs] : reporter.per_run) {
    if (costs.empty()) continue;
    const double reference = costs.begin()->second;
    for (const auto& [runs, cost] : costs) {
      const auto f = floor.lower_bound(runs);
      std::printf("  %-10s %7lld runs %9.2f ns/run  %5.2fx", series.c_str(), static_cast<long long>(runs), cost * 1e9,
                  cost / reference);
      if (f != floor.end() && series != "tree_walk") std::printf("  %6.2fx tree walk", cost / f->second);
      std::printf("\n");
    }
  }
  if (!reporter.per_region.empty()) {
    std::cout << "\nCost per missed region in one fault, ratio to 10^3 regions (target at 10^5: <= 2.0)\n";
    const double reference = reporter.per_region.begin()->second;
    for (const auto& [count, cost] : reporter.per_region)
      std::printf("  %7lld regions %9.2f ns/region  %5.2fx\n", static_cast<long long>(count), cost * 1e9,
                  cost / reference);
  }
  if (reporter.two_faults_cpu >= 0)
    std::printf("\nTwo faults of 80,000 one-byte regions on a 16 MiB file: %.3f s of CPU\n", reporter.two_faults_cpu);
  benchmark::Shutdown();
  return 0;
}
