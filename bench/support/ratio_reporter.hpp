#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vx::bench {

// Prints the runs as the console reporter does and hands each one to keep(),
// so that a bench can print its ratios to a reference measured in the same run
// once all have run.
class run_reporter_t : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) keep(run);
  }

protected:
  virtual void keep(const Run& run) = 0;
};

// Keeps one counter of each run by the run's name.
class ratio_reporter_t : public run_reporter_t {
public:
  enum class runs_t {
    // Every plain run, by its full name.
    iterations,
    // With repetitions: the median of each benchmark, by the name it was
    // given. The repetitions run interleaved at random, so that a busy
    // machine weighs on both sides alike.
    medians,
  };

  explicit ratio_reporter_t(std::string counter, runs_t runs = runs_t::iterations)
      : counter_(std::move(counter)), runs_(runs)
  {
  }

  std::map<std::string, double> rates;

protected:
  void keep(const Run& run) override
  {
    const auto it = run.counters.find(counter_);
    if (it == run.counters.end()) return;
    if (runs_ == runs_t::iterations && run.run_type == Run::RT_Iteration) {
      rates[run.benchmark_name()] = it->second;
    } else if (runs_ == runs_t::medians && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      rates[run.run_name.function_name] = it->second;
    }
  }

private:
  std::string counter_;
  runs_t runs_;
};

}  // namespace vx::bench
