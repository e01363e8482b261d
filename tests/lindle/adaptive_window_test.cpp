#include "lindle/adaptive_window.hpp"
#include "lindle/window_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;
using vx::lindle::adaptive_window_limits_t;
using vx::lindle::adaptive_window_t;
using vx::lindle::next_window;
using duration_t = adaptive_window_limits_t::duration_t;
using time_point_t = adaptive_window_t::time_point_t;

// Whether one more check of `bytes` goes, as the daemon's turns decide it
// for one party alone, to a service that holds `held_checks` of `held_bytes`.
bool admits(const adaptive_window_t& window, std::size_t held_checks, std::size_t held_bytes, std::size_t bytes)
{
  return vx::lindle::window_turn(window.checks(), window.bytes(), {.party = held_checks, .node = held_checks},
                                 {.party = held_bytes, .node = held_bytes}, bytes,
                                 1) == vx::lindle::window_turn_t::give;
}

TEST(AdaptiveWindow, AdmitsWhileTheServiceHoldsFewerChecksAndBytesThanItsWindow)
{
  const adaptive_window_t window(vx::lindle::fixed_window(4, 1000), time_point_t{});
  struct case_t {
    std::size_t held_checks, held_bytes, bytes;
    bool admits;
  };
  const case_t cases[] = {
      {0, 0, 10, true},
      // A check larger than the whole window still goes to an idle service.
      {0, 0, 5000, true},
      {1, 10, 5000, false},
      {3, 30, 10, true},
      {4, 40, 10, false},
      {1, 990, 10, true},
      {1, 991, 10, false},
      {1, 1000, 1, false},
      {1, 2000, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admits(window, c.held_checks, c.held_bytes, c.bytes), c.admits)
        << c.held_checks << " checks, " << c.held_bytes << " bytes, + " << c.bytes;
}

// One move of the window, from the latency of a sample's answers beside the
// least round trip: grown while they come as fast as the least (within the
// tolerance and the slack), shrunk when they come slower, at most halved
// or doubled, with a headroom of the window's square root.
TEST(AdaptiveWindow, OneMoveFollowsTheRatioOfTheLeastToTheSampledLatency)
{
  adaptive_window_limits_t limits;
  limits.floor = 4;
  limits.ceiling = 32768;
  struct case_t {
    const char* what;
    std::size_t window;
    duration_t least, sampled;
    bool filled;
    std::size_t expected;
    bool probing = false;
  };
  const case_t cases[] = {
      // (300 * 1.25 + 20) / 300 = 1.3167, and 32 of headroom.
      {"as fast as the least, filled", 1024, 300ms, 300ms, true, 1380},
      {"as fast as the least, never filled", 1024, 300ms, 300ms, false, 1024},
      {"within the tolerance and the slack", 1024, 300ms, 395ms, true, 1056},
      {"past them", 1024, 300ms, 450ms, true, 930},
      {"queued twice as long as it may: halved", 1024, 300ms, 790ms, true, 544},
      {"queued far longer: still halved only", 1024, 300ms, 60s, true, 544},
      {"shrinks without filling", 1024, 300ms, 790ms, false, 544},
      // A fast service: a queue of some milliseconds is no queueing.
      {"1 ms least, 15 ms sampled", 100, 1ms, 15ms, true, 151},
      {"1 ms least, 50 ms sampled", 100, 1ms, 50ms, true, 60},
      {"far faster than allowed: doubled only", 1024, 300ms, 1ms, true, 2080},
      {"at the ceiling", 32768, 300ms, 300ms, true, 32768},
      {"near the ceiling", 30000, 300ms, 300ms, true, 32768},
      {"at the floor", 4, 1ms, 10s, true, 4},
      {"below the floor's fixed point", 5, 1ms, 10s, true, 4},
      {"answered in no time", 4, 1ms, 0ms, true, 10},
      // Until a sample first shows queueing it doubles.
      {"probing, as fast as the least", 1024, 300ms, 300ms, true, 2080, true},
      {"probing, within the tolerance and the slack", 1024, 300ms, 395ms, true, 2080, true},
      {"probing, past them", 1024, 300ms, 450ms, true, 930, true},
      {"probing, never filled", 1024, 300ms, 300ms, false, 1024, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_window(limits, c.window, c.least, c.sampled, c.filled, c.probing), c.expected) << c.what;
}

// A service as the window sees it: when each check given at `given` is
// answered, given the checks it holds.
struct service_t {
  const char* what;
  std::function<time_point_t(time_point_t given)> answer;
};

// Answers each after `latency`, working on any number at once.
service_t fixed_latency(const char* what, std::function<duration_t(time_point_t)> latency)
{
  return {what, [latency](time_point_t given) { return given + latency(given); }};
}

// Works on `workers` checks at once, each for `each`, in the order given.
service_t workers(const char* what, std::size_t count, std::function<duration_t(time_point_t)> each)
{
  auto free_at = std::make_shared<std::vector<time_point_t>>(count, time_point_t{});
  return {what, [free_at, each](time_point_t given) {
            auto first = std::min_element(free_at->begin(), free_at->end());
            *first = std::max(*first, given) + each(given);
            return *first;
          }};
}

// Answers in the order given, `per_second` a second, a batch every `tick`
// (as the stand-in Lindle paces its answers).
service_t paced(const char* what, double per_second, duration_t tick)
{
  auto next = std::make_shared<double>(0);
  return {what, [next, per_second, tick](time_point_t given) {
            const double at = std::max(*next, std::chrono::duration<double>(given.time_since_epoch()).count());
            *next = at + 1 / per_second;
            const auto ticks = static_cast<long long>(std::ceil(at / std::chrono::duration<double>(tick).count()));
            return time_point_t{} + ticks * tick;
          }};
}

struct run_t {
  std::size_t window = 0;
  std::optional<duration_t> least;
  // Over the last half of the run.
  double answered_per_second = 0;
  // The longest a check given in the last half of the run took.
  duration_t slowest_late = duration_t::zero();
  std::size_t most_held = 0;
};

// Gives `service` checks through the window for `length`, always with more
// waiting, and records how it fared.
run_t run(const adaptive_window_limits_t& limits, service_t service, duration_t length)
{
  const time_point_t start = time_point_t{} + 1s;
  adaptive_window_t window(limits, start);
  struct held_t {
    time_point_t answer, given;
    bool operator>(const held_t& other) const { return answer > other.answer; }
  };
  std::priority_queue<held_t, std::vector<held_t>, std::greater<>> held;
  run_t result;
  std::size_t answered = 0;
  time_point_t now = start;
  const time_point_t end = start + length;
  while (now < end) {
    while (admits(window, held.size(), held.size() * 100, 100)) {
      window.gave(now, held.size() + 1);
      held.push({service.answer(now), now});
      result.most_held = std::max(result.most_held, held.size());
    }
    window.limited();
    now = held.top().answer;
    while (!held.empty() && held.top().answer <= now) {
      const held_t next = held.top();
      held.pop();
      window.answered(next.given, now);
      if (now < start + length / 2) continue;
      ++answered;
      if (next.given >= start + length / 2) result.slowest_late = std::max(result.slowest_late, now - next.given);
    }
  }
  result.window = window.checks();
  result.least = window.least();
  result.answered_per_second = answered / std::chrono::duration<double>(length / 2).count();
  return result;
}

// As the daemon's, with a lower ceiling, which a simulated service reaches
// sooner.
adaptive_window_limits_t lindle_like()
{
  adaptive_window_limits_t limits;
  limits.floor = 4;
  limits.ceiling = 4096;
  limits.bytes = std::size_t{1} << 40;
  return limits;
}

// Services of all kinds, each given more checks than it takes: the window
// keeps each busy, lets little queue inside it and grows only as far as
// the service answers without queueing.
TEST(AdaptiveWindow, KeepsEachServiceBusyWithoutQueueingInsideIt)
{
  struct case_t {
    service_t service;
    // The window at the end, and what the service answered a second.
    std::size_t least_window, most_window;
    double least_rate;
    // The longest a check given late in the run took.
    duration_t slowest;
    duration_t length;
  };
  const case_t cases[] = {
      {fixed_latency("300 ms, any number at once", [](time_point_t) { return 300ms; }), 4096, 4096, 0.97 * 4096 / 0.3,
       300ms, 20s},
      {fixed_latency("10 ms, any number at once", [](time_point_t) { return 10ms; }), 4096, 4096, 0.97 * 4096 / 0.01,
       10ms, 4s},
      {workers("serial, 1.2 ms each", 1, [](time_point_t) { return 1200us; }), 4, 64, 0.99 * 833, 60ms, 20s},
      {workers("8 workers, 10 ms each", 8, [](time_point_t) { return 10ms; }), 8, 256, 0.99 * 800, 80ms, 20s},
      {workers("serial, 100 ms each", 1, [](time_point_t) { return 100ms; }), 4, 8, 0.99 * 10, 1s, 20s},
      {paced("850 a second in batches of 10 ms", 850, 10ms), 9, 64, 0.99 * 850, 60ms, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service.what);
    const run_t result = run(lindle_like(), c.service, c.length);
    EXPECT_GE(result.window, c.least_window);
    EXPECT_LE(result.window, c.most_window);
    EXPECT_GE(result.answered_per_second, c.least_rate);
    EXPECT_LE(result.slowest_late, c.slowest);
  }
}

// A service that takes longer over some URLs than over others,
// working on any number at once, never queues: its window grows to the
// ceiling, as for one that takes the same time over each.
TEST(AdaptiveWindow, AServiceWhoseURLsTakeUnevenTimesButNeverQueueHasTheWholeWindow)
{
  struct case_t {
    const char* what;
    std::vector<duration_t> latencies;  // of the checks given, in turn
    duration_t mean;
  };
  const case_t cases[] = {
      {"100 ms and 300 ms in turn", {100ms, 300ms}, 200ms},
      {"one in ten from a cache in 2 ms, the rest 300 ms",
       {2ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms}, 270200us},
      // URLs a peer sends for the service to take long over: their mean
      // alone would look like a queue, and shrink the window for all.
      {"one in twenty 5 s, the rest 300 ms",
       {5s,    300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms,
        300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms},
       535ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto given = std::make_shared<std::size_t>(0);
    const service_t uneven{c.what, [given, latencies = c.latencies](time_point_t at) {
                             return at + latencies[(*given)++ % latencies.size()];
                           }};
    const adaptive_window_limits_t limits = lindle_like();
    const run_t result = run(limits, uneven, 20s);
    EXPECT_EQ(result.window, limits.ceiling);
    EXPECT_GE(result.answered_per_second, 0.9 * 4096 / std::chrono::duration<double>(c.mean).count());
  }
}

// A service that slows gets a smaller window at once; the least round
// trip is measured again within a period, so a service that stays slower
// but still takes any number at once gets the whole window back.
TEST(AdaptiveWindow, ShrinksForAServiceThatSlowsAndMeasuresTheLeastAgain)
{
  const time_point_t slows = time_point_t{} + 11s;
  // Workers that take five times as long from 10 s into the run.
  const run_t workers_slowing =
      run(lindle_like(), workers("8 workers, 2 ms each, then 10 ms", 8,
                                 [slows](time_point_t given) { return given < slows ? 2ms : 10ms; }),
          20s);
  const run_t workers_steady = run(lindle_like(), workers("8 workers, 10 ms each", 8, [](time_point_t) { return 10ms; }), 20s);
  EXPECT_LE(workers_slowing.window, 2 * workers_steady.window);
  EXPECT_GE(workers_slowing.answered_per_second, 0.99 * 800);
  // Those given as it slowed included.
  EXPECT_LE(workers_slowing.slowest_late, 200ms);

  // Any number at once, 100 ms each, then 300 ms: the window shrinks at
  // first, and is the whole ceiling again once the least is measured anew.
  adaptive_window_limits_t limits = lindle_like();
  const run_t before_measure = run(limits, fixed_latency("100 ms, then 300 ms", [slows](time_point_t given) {
                                     return given < slows ? 100ms : 300ms;
                                   }),
                                   15s);
  EXPECT_LT(before_measure.window, limits.ceiling / 4);
  EXPECT_EQ(before_measure.least, 100ms);
  const run_t after_measure = run(limits, fixed_latency("100 ms, then 300 ms", [slows](time_point_t given) {
                                    return given < slows ? 100ms : 300ms;
                                  }),
                                  60s);
  EXPECT_EQ(after_measure.window, limits.ceiling);
  EXPECT_EQ(after_measure.least, 300ms);
}

// The least round trip of a service that queues whatever it is given stays
// what it takes with the floor's few checks: measured at the floor, never
// taken from a full window.
TEST(AdaptiveWindow, TheLeastOfAServiceThatQueuesStaysWhatItTakesAtTheFloor)
{
  const adaptive_window_limits_t limits = lindle_like();
  const run_t result = run(limits, workers("serial, 5 ms each", 1, [](time_point_t) { return 5ms; }), 200s);
  ASSERT_TRUE(result.least);
  EXPECT_LE(*result.least, (limits.floor + 1) * 5ms);
  EXPECT_LE(result.window, 16u);
}

// While the window is pinned to the floor, only answers of checks given
// since count for the least; it then returns to where it was.
TEST(AdaptiveWindow, MeasuresTheLeastFromChecksGivenAtTheFloor)
{
  adaptive_window_limits_t limits = lindle_like();
  limits.remeasure_answers = 2;
  const time_point_t start = time_point_t{} + 1s;
  adaptive_window_t window(limits, start);
  EXPECT_TRUE(window.pinned());
  EXPECT_EQ(window.checks(), limits.floor);
  // Given before the window began measuring: not counted.
  window.answered(start - 1s, start + 10ms);
  EXPECT_TRUE(window.pinned());
  window.answered(start, start + 10ms);
  window.answered(start + 1ms, start + 31ms);
  EXPECT_FALSE(window.pinned());
  EXPECT_FALSE(window.measuring());
  // Of two answers, their mean.
  EXPECT_EQ(window.least(), 20ms);
  EXPECT_EQ(window.checks(), limits.initial);
  // A period later the next answer pins it again.
  window.answered(start + 29s, start + limits.remeasure_period + 31ms);
  EXPECT_TRUE(window.pinned());
  EXPECT_EQ(window.checks(), limits.floor);
}

// Sources enough, each with its quarter of a measure's checks slow (URLs
// the service takes 8 s over, sent on purpose), fill the measure's middle
// half: the least rises no higher than the last sample of every party's
// answers took. A service that got slower has its samples, and then its
// least, follow.
TEST(AdaptiveWindow, AMeasureRaisesTheLeastNoHigherThanTheLastSampleTook)
{
  adaptive_window_limits_t limits = lindle_like();
  limits.remeasure_answers = 2;
  const time_point_t start = time_point_t{} + 1s;
  adaptive_window_t window(limits, start);
  window.answered(start, start + 10ms);
  window.answered(start, start + 10ms);
  ASSERT_EQ(window.least(), 10ms);
  // A sample's answers, each `latency` after it was given, over a sample's
  // time from `from`.
  const auto sample = [&](time_point_t from, duration_t latency) {
    for (std::size_t n = 0; n < limits.sample_answers; ++n) {
      const time_point_t now = from + limits.sample_time * static_cast<long>(n) /
                                          static_cast<long>(limits.sample_answers - 1);
      window.answered(now - latency, now);
    }
  };
  // A measure whose two answers each took `latency`, a period after `from`;
  // when it ended.
  const auto measure = [&](time_point_t from, duration_t latency) {
    const time_point_t pinned = from + limits.remeasure_period;
    window.answered(pinned - 10ms, pinned);
    EXPECT_TRUE(window.pinned());
    window.answered(pinned, pinned + latency);
    window.answered(pinned, pinned + latency);
    EXPECT_FALSE(window.measuring());
    return pinned + latency;
  };
  sample(start + 1s, 12ms);
  const time_point_t slow_measured = measure(start + 10ms, 8s);
  EXPECT_EQ(window.least(), 12ms);
  sample(slow_measured + 1s, 300ms);
  measure(slow_measured, 300ms);
  EXPECT_EQ(window.least(), 300ms);
}

// A re-measure waits for the service to hold no more than the floor. Slow
// checks given before it (a URL the service takes 20 s over) would keep
// every check out for as long as they take: once twice the least has
// passed, the pin ends, the least and the window as they were.
TEST(AdaptiveWindow, ARemeasureThatSlowChecksKeepFromStartingIsGivenUp)
{
  const adaptive_window_limits_t limits = lindle_like();
  const time_point_t start{};
  adaptive_window_t window(limits, start);
  for (std::size_t n = 0; n < limits.remeasure_answers; ++n) window.answered(start, start + 300ms);
  ASSERT_EQ(window.least(), 300ms);
  const std::size_t before = window.checks();

  // The first answer a period on pins the window; four slow checks are held.
  const time_point_t pinned = start + 300ms + limits.remeasure_period;
  window.answered(pinned - 300ms, pinned);
  ASSERT_TRUE(window.pinned());
  EXPECT_FALSE(admits(window, 4, 400, 100));
  ASSERT_EQ(window.pin_deadline(), pinned + 600ms);
  window.at(pinned + 599ms);
  EXPECT_TRUE(window.pinned());
  window.at(pinned + 600ms);
  EXPECT_FALSE(window.pinned());
  EXPECT_FALSE(window.measuring()) << "it gave nothing to measure";
  EXPECT_FALSE(window.pin_deadline());
  EXPECT_EQ(window.checks(), before);
  EXPECT_EQ(window.least(), 300ms);
  EXPECT_TRUE(admits(window, 4, 400, 100));
}

// Every pin ends within its bound, whatever it gives and whatever comes
// back: at start-up, where no least is known yet; with a check given that
// the service takes long over; and while every answer is an error, which
// ends it as soon as the measure's answers are in. The window is then back
// where it was (where it begins, at start-up) and the least as it was.
TEST(AdaptiveWindow, EveryPinEndsWithinItsBound)
{
  const adaptive_window_limits_t limits = lindle_like();
  struct case_t {
    const char* what;
    // A least of 300 ms measured first: the pin is a re-measure.
    bool remeasure;
    // Checks given while pinned, a millisecond in, and of them those
    // answered with an error a millisecond later; the rest stay unanswered.
    std::size_t given, errors;
    // From the pin to its end.
    duration_t bound;
  };
  const case_t cases[] = {
      {"at start-up, nothing given", false, 0, 0, limits.sample_time},
      {"at start-up, one check given", false, 1, 0, limits.sample_time},
      {"at start-up, the floor's checks given", false, 4, 0, limits.sample_time},
      {"at start-up, every answer an error", false, limits.remeasure_answers, limits.remeasure_answers, 2ms},
      {"at start-up, a few answers errors", false, 3, 3, limits.sample_time},
      {"a re-measure, nothing given", true, 0, 0, 600ms},
      {"a re-measure, one check given", true, 1, 0, 600ms},
      {"a re-measure, every answer an error", true, limits.remeasure_answers, limits.remeasure_answers, 2ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    time_point_t pinned{};
    adaptive_window_t window(limits, pinned);
    std::size_t before = limits.initial;
    if (c.remeasure) {
      for (std::size_t n = 0; n < limits.remeasure_answers; ++n) window.answered(pinned, pinned + 300ms);
      before = window.checks();
      pinned += 300ms + limits.remeasure_period;
      window.answered(pinned - 300ms, pinned);
    }
    ASSERT_TRUE(window.pinned());
    ASSERT_EQ(window.checks(), limits.floor);
    for (std::size_t n = 0; n < c.given; ++n) window.gave(pinned + 1ms, n + 1);
    for (std::size_t n = 0; n < c.errors; ++n) window.answered_error(pinned + 1ms, pinned + 2ms);
    if (c.bound > 2ms) {
      ASSERT_EQ(window.pin_deadline(), pinned + c.bound);
      window.at(pinned + c.bound - 1ms);
      EXPECT_TRUE(window.pinned());
      window.at(pinned + c.bound);
    }
    EXPECT_FALSE(window.pinned());
    EXPECT_FALSE(window.pin_deadline());
    EXPECT_EQ(window.checks(), before);
    EXPECT_EQ(window.least(), c.remeasure ? std::optional<duration_t>(300ms) : std::nullopt);
  }
}

// The checks a pin gave are measured when their answers come, also after
// the pin ended: a service that got slower than twice the least is measured
// anew, and one whose first answers take longer than a sample has its least.
TEST(AdaptiveWindow, APinsChecksAreMeasuredWhenTheirAnswersCome)
{
  const adaptive_window_limits_t limits = lindle_like();
  // At start-up: one check given, answered 1.5 s later.
  {
    const time_point_t start{};
    adaptive_window_t window(limits, start);
    window.gave(start, 1);
    window.at(start + limits.sample_time);
    EXPECT_FALSE(window.pinned());
    EXPECT_TRUE(window.measuring());
    EXPECT_EQ(window.checks(), limits.initial);
    // Given after the pin: not the pin's.
    window.gave(start + 200ms, 1);
    window.answered(start + 200ms, start + 1200ms);
    EXPECT_TRUE(window.measuring());
    EXPECT_FALSE(window.least());
    window.answered(start, start + 1500ms);
    EXPECT_FALSE(window.measuring());
    EXPECT_EQ(window.least(), 1500ms);
  }
  // At start-up: one check given, which reaches the service only after the
  // pin ended (its connection came late), answered 300 ms after that.
  {
    const time_point_t start{};
    adaptive_window_t window(limits, start);
    window.gave(start, 1);
    window.at(start + limits.sample_time);
    ASSERT_FALSE(window.pinned());
    window.answered(start, start + 1s, start + 1300ms);
    EXPECT_FALSE(window.measuring());
    EXPECT_EQ(window.least(), 300ms);
  }
  // A re-measure of a service that went from 100 ms to 900 ms: its pin ends
  // after 200 ms, and the answers of its four checks raise the least.
  {
    const time_point_t start{};
    adaptive_window_t window(limits, start);
    for (std::size_t n = 0; n < limits.remeasure_answers; ++n) window.answered(start, start + 100ms);
    const time_point_t pinned = start + 100ms + limits.remeasure_period;
    window.answered(pinned - 100ms, pinned);
    ASSERT_TRUE(window.pinned());
    for (std::size_t n = 0; n < 4; ++n) window.gave(pinned, n + 1);
    window.at(pinned + 200ms);
    EXPECT_FALSE(window.pinned());
    for (int n = 0; n < 4; ++n) window.answered(pinned, pinned + 900ms);
    EXPECT_FALSE(window.measuring());
    EXPECT_EQ(window.least(), 900ms);
  }
}

// A check the service takes long over (a slow URL, which a peer may send on
// purpose) sets no least: the mean of the middle half of a measure's
// answers is the least. And no pin lasts past `longest_pin`, whatever least
// or quickest answer a slow check left: none keeps the window at its floor
// for as long as it took.
TEST(AdaptiveWindow, ASlowCheckSetsNeitherTheLeastNorALongPin)
{
  const adaptive_window_limits_t limits = lindle_like();
  ASSERT_LT(limits.longest_pin, 50s);
  const time_point_t start{};
  {
    SCOPED_TRACE("a measure of four checks, one of them answered after 50 s");
    adaptive_window_t window(limits, start);
    for (std::size_t n = 0; n < 4; ++n) window.gave(start, n + 1);
    window.at(start + limits.sample_time);
    for (int n = 0; n < 3; ++n) window.answered(start, start + 300ms);
    EXPECT_TRUE(window.measuring());
    window.answered(start, start + 50s);
    EXPECT_FALSE(window.measuring());
    EXPECT_EQ(window.least(), 300ms);
    // The next measure's pin lasts twice that.
    const time_point_t pinned = start + 50s + limits.remeasure_period;
    window.answered(pinned - 300ms, pinned);
    ASSERT_TRUE(window.pinned());
    EXPECT_EQ(window.pin_deadline(), pinned + 600ms);
  }
  {
    SCOPED_TRACE("no least known, the quickest answer seen 50 s");
    adaptive_window_t window(limits, start);
    window.at(start + limits.sample_time);
    ASSERT_FALSE(window.pinned());
    const time_point_t pinned = start + limits.sample_time + 50s;
    window.answered(start + limits.sample_time, pinned);
    ASSERT_TRUE(window.pinned());
    EXPECT_EQ(window.pin_deadline(), pinned + limits.longest_pin);
  }
  {
    SCOPED_TRACE("a least of 50 s, the pin's one check slow");
    adaptive_window_t window(limits, start);
    window.gave(start, 1);
    window.at(start + limits.sample_time);
    window.answered(start, start + 50s);
    ASSERT_EQ(window.least(), 50s);
    const time_point_t pinned = start + 50s + limits.remeasure_period;
    window.answered(pinned - 300ms, pinned);
    ASSERT_TRUE(window.pinned());
    EXPECT_EQ(window.pin_deadline(), pinned + limits.longest_pin);
    window.at(pinned + limits.longest_pin);
    EXPECT_FALSE(window.pinned());
  }
}

// The daemon starts long before its first check, so the pin it starts with
// ends with nothing given, and the checks then come one by one, more than
// the window holds, to a service that takes 300 ms over each: its answers
// come spread out, and while no least is known each pins the window. A pin
// that lasts twice the quickest answer lets the checks held from before
// drain and gives the floor's, which measure the least; the window grows
// past the 16 it began at. One of `sample_time` ended before the service
// held no more than the floor, every time, and the window stayed at 16.
TEST(AdaptiveWindow, ChecksThatComeOneByOneToASlowServiceHaveItsLeastMeasured)
{
  const adaptive_window_limits_t limits = lindle_like();
  const time_point_t start{};
  adaptive_window_t window(limits, start);
  std::priority_queue<time_point_t, std::vector<time_point_t>, std::greater<>> held;
  std::size_t waiting = 0;
  time_point_t arrival = start + 5s;
  const time_point_t end = start + 20s;
  while (arrival < end) {
    time_point_t now = arrival;
    if (!held.empty() && held.top() + 300ms < now) now = held.top() + 300ms;
    if (const auto pin_end = window.pin_deadline(); pin_end && waiting > 0 && *pin_end < now) now = *pin_end;
    if (now == arrival) {
      ++waiting;
      arrival += 10ms;
    }
    while (!held.empty() && held.top() + 300ms <= now) {
      window.answered(held.top(), now);
      held.pop();
    }
    window.at(now);
    for (; waiting > 0 && admits(window, held.size(), held.size() * 100, 100); --waiting) {
      window.gave(now, held.size() + 1);
      held.push(now);
    }
    if (waiting > 0) window.limited();
  }
  EXPECT_EQ(window.least(), 300ms);
  EXPECT_GT(window.checks(), limits.initial);
  EXPECT_EQ(waiting, 0u);
}

// Error answers measure nothing: a service that answers nothing but errors
// never has a least, and the window is not held at its floor for them. The
// first answer it works for has the least measured at once.
TEST(AdaptiveWindow, AServiceThatAnswersErrorsIsMeasuredOnceItWorks)
{
  const adaptive_window_limits_t limits = lindle_like();
  const time_point_t start{};
  adaptive_window_t window(limits, start);
  for (std::size_t n = 0; n < 4; ++n) window.gave(start, n + 1);
  for (std::size_t n = 0; n < limits.remeasure_answers; ++n) window.answered_error(start, start + 1ms);
  EXPECT_FALSE(window.pinned());
  EXPECT_FALSE(window.least());
  EXPECT_EQ(window.checks(), limits.initial);
  // More errors, of checks given since: the window stays open.
  for (int n = 0; n < 100; ++n) window.answered_error(start + 2ms, start + 3ms);
  EXPECT_FALSE(window.pinned());
  // The first worked answer pins it; the floor's checks measure the least.
  window.answered(start + 2ms, start + 10ms);
  ASSERT_TRUE(window.pinned());
  for (std::size_t n = 0; n < 4; ++n) window.gave(start + 10ms, n + 1);
  for (std::size_t n = 0; n < limits.remeasure_answers; ++n) window.answered(start + 10ms, start + 15ms);
  EXPECT_FALSE(window.pinned());
  EXPECT_EQ(window.least(), 5ms);
  EXPECT_EQ(window.checks(), limits.initial);
}

// Checks given during a pin that go with a failed service are never
// answered: a measure waits for none of them, ended with its pin, or at the
// failure once the pin has ended. A service that comes back has the first
// answer it works for measured, as at start-up, not a period later.
TEST(AdaptiveWindow, ChecksDroppedWithAFailedServiceKeepNoMeasureOpen)
{
  const adaptive_window_limits_t limits = lindle_like();
  const time_point_t start{};
  for (const bool failed_after_the_pin : {false, true}) {
    SCOPED_TRACE(failed_after_the_pin ? "failed after the pin ended" : "failed while pinned");
    adaptive_window_t window(limits, start);
    for (std::size_t n = 0; n < 2; ++n) window.gave(start, n + 1);
    const time_point_t pin_end = *window.pin_deadline();
    const time_point_t failed = failed_after_the_pin ? pin_end + 1ms : pin_end - 1ms;
    window.at(failed);
    window.dropped_all(failed);
    window.at(pin_end + 2ms);
    EXPECT_FALSE(window.pinned());
    EXPECT_FALSE(window.measuring()) << "a measure waits for checks that went with the failed service";
    window.answered(pin_end + 2ms, pin_end + 7ms);
    EXPECT_TRUE(window.pinned()) << "the first worked answer has the least measured";
  }
}

// The bytes follow what the way to the service (a link's queue) takes, one
// report after another: down to what is held once more than `untaken_bytes`
// wait in the way, never below the least; up to twice what is held once no
// more than half of that waits there, never past the window's bytes.
TEST(AdaptiveWindow, TheBytesFollowWhatTheWayToTheServiceTakes)
{
  adaptive_window_limits_t limits = vx::lindle::fixed_window(64, 9000);
  limits.least_bytes = 1000;
  limits.untaken_bytes = 500;
  adaptive_window_t window(limits, time_point_t{});
  struct step_t {
    std::size_t untaken, held, bytes;
    const char* what;
  };
  const step_t steps[] = {
      {0, 100, 9000, "the way takes all: the window's bytes"},
      {500, 6000, 9000, "no more untaken than the way may leave: no move"},
      {501, 6000, 6000, "the way holds back: down to what is held"},
      {4000, 7000, 6000, "what was given from the reserve since never raises them"},
      {600, 3000, 3000, "still held back, less held: lower"},
      {600, 400, 1000, "never below the least"},
      {2000, 1000, 1000, "more untaken than held"},
      {400, 1000, 1000, "more than half of what the way may leave still untaken: no move"},
      {250, 1500, 3000, "no more than half of it untaken: twice what is held"},
      {0, 1000, 6000, "all taken with less held: twice what they are, as a long check keeping its turn holds "
                      "back what would be held"},
      {0, 2500, 9000, "all taken again: never past the window's bytes"},
      {501, 2000, 2000, "held back again"},
  };
  for (const step_t& step : steps) {
    window.untaken(step.untaken, step.held);
    EXPECT_EQ(window.bytes(), step.bytes) << step.what;
  }
  // The checks follow round trips alone.
  EXPECT_EQ(window.checks(), 64u);
  // A new way to the service holds nothing: the window's bytes again.
  window.dropped_all(time_point_t{});
  EXPECT_EQ(window.bytes(), 9000u);

  // A window whose bytes never move (Lindle's) stays where it is.
  adaptive_window_t fixed(vx::lindle::fixed_window(64, 9000), time_point_t{});
  fixed.untaken(fixed.limits().untaken_bytes + 1, 10);
  EXPECT_EQ(fixed.bytes(), 9000u);
}

TEST(AdaptiveWindow, LimitsHoldTheirRelations)
{
  EXPECT_TRUE(vx::lindle::window_limits_hold(adaptive_window_limits_t{}));
  EXPECT_TRUE(vx::lindle::window_limits_hold(vx::lindle::fixed_window(1, 1)));
  EXPECT_FALSE(vx::lindle::window_limits_hold(vx::lindle::fixed_window(0, 1)));
  adaptive_window_limits_t above = vx::lindle::fixed_window(8, 1);
  above.initial = 9;
  EXPECT_FALSE(vx::lindle::window_limits_hold(above));
  adaptive_window_limits_t short_pin;
  short_pin.longest_pin = short_pin.sample_time / 2;
  EXPECT_FALSE(vx::lindle::window_limits_hold(short_pin));
  adaptive_window_limits_t least_above = vx::lindle::fixed_window(8, 1000);
  least_above.least_bytes = 1001;
  EXPECT_FALSE(vx::lindle::window_limits_hold(least_above));
}

}  // namespace
