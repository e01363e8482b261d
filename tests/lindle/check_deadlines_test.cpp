#include "lindle/check_deadlines.hpp"
#include "lindle/deadline_timer.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using vx::lindle::check_deadlines_t;
using namespace std::chrono_literals;

TEST(CheckDeadlines, TheOldestCheckStillPendingIsNextDue)
{
  struct step_t {
    enum { add, answer } kind;
    std::uint32_t serial;
    std::chrono::milliseconds at = 0ms;
  };
  struct case_t {
    std::string name;
    std::vector<step_t> steps;
    std::optional<std::chrono::milliseconds> due;
    bool empty_after;
    std::uint32_t due_serial = 0;  // the check that take_due gives at `due`
  };
  const case_t cases[] = {
      {"nothing made", {}, std::nullopt, true},
      {"one pending", {{step_t::add, 1, 0ms}}, 100ms, false, 1},
      {"the oldest answered", {{step_t::add, 1, 0ms}, {step_t::add, 2, 10ms}, {step_t::answer, 1}}, 110ms, false, 2},
      {"a newer one answered", {{step_t::add, 1, 0ms}, {step_t::add, 2, 10ms}, {step_t::answer, 2}}, 100ms, false, 1},
      {"the two oldest answered",
       {{step_t::add, 1, 0ms}, {step_t::add, 2, 10ms}, {step_t::add, 3, 20ms}, {step_t::answer, 2}, {step_t::answer, 1}},
       120ms,
       false,
       3},
      {"every one answered", {{step_t::add, 1, 0ms}, {step_t::add, 2, 10ms}, {step_t::answer, 1}, {step_t::answer, 2}},
       std::nullopt,
       true},
      // Serials wrap; the order made is what counts.
      {"across the wrap",
       {{step_t::add, 0xFFFFFFFF, 0ms}, {step_t::add, 0, 10ms}, {step_t::answer, 0xFFFFFFFF}},
       110ms,
       false,
       0},
  };
  const auto start = check_deadlines_t::clock_t::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_deadlines_t deadlines(100ms);
    std::map<std::uint32_t, check_deadlines_t::handle_t> pending;
    for (const auto& step : c.steps) {
      if (step.kind == step_t::add) {
        pending.emplace(step.serial, deadlines.add(step.serial, start + step.at));
      } else {
        deadlines.remove(pending.at(step.serial));
        pending.erase(step.serial);
      }
    }
    const auto due = deadlines.next_due();
    ASSERT_EQ(due.has_value(), c.due.has_value());
    if (due) {
      EXPECT_EQ(*due, start + *c.due);
    }
    EXPECT_EQ(deadlines.empty(), c.empty_after);
    if (!c.due) {
      EXPECT_FALSE(deadlines.take_due(start + 1h));
      continue;
    }
    // Not before it is due; once due, given once.
    EXPECT_FALSE(deadlines.take_due(start + *c.due - 1ms));
    EXPECT_EQ(deadlines.take_due(start + *c.due), c.due_serial);
    EXPECT_NE(deadlines.take_due(start + *c.due), c.due_serial);
  }
}

TEST(CheckDeadlines, ClearForgetsEveryCheck)
{
  check_deadlines_t deadlines(60s);
  EXPECT_EQ(deadlines.deadline(), 60s);
  static_cast<void>(deadlines.add(1, check_deadlines_t::clock_t::now()));
  deadlines.clear();
  EXPECT_TRUE(deadlines.empty());
  EXPECT_FALSE(deadlines.next_due());
}

// A check the service sits on while a million others come and go behind
// it: the entries are those of the checks pending, not of every check made
// within a deadline (at 100,000 answers a second and a deadline of 90 s,
// some 140 MiB).
TEST(CheckDeadlines, HoldsOnlyThePendingChecksBehindASlowOne)
{
  check_deadlines_t deadlines(90s);
  const auto start = check_deadlines_t::clock_t::time_point{} + 1h;
  static_cast<void>(deadlines.add(0, start));
  for (std::uint32_t serial = 1; serial <= 1000000; ++serial)
    deadlines.remove(deadlines.add(serial, start + std::chrono::microseconds(serial)));
  EXPECT_EQ(deadlines.size(), 1u);
  EXPECT_EQ(deadlines.next_due(), start + 90s);
  EXPECT_EQ(deadlines.take_due(start + 90s), 0u);
  EXPECT_TRUE(deadlines.empty());
}

// A timer armed for a later time runs out by an earlier one it is asked
// for (a pin that began since it was armed and ends sooner), and stays
// armed for the earlier of the two.
TEST(DeadlineTimer, RunsOutByTheEarliestTimeAskedFor)
{
  boost::asio::io_context io;
  int ran_out = 0;
  vx::lindle::deadline_timer_t timer(io, "test timer", [&] { ++ran_out; });
  const auto now = std::chrono::steady_clock::now();
  timer.arm_by(now + 1h);
  timer.arm_by(now + 2h);
  timer.arm_by(now);
  // Returns once the timer ran out, as nothing else waits.
  io.run_for(60s);
  EXPECT_EQ(ran_out, 1);
  EXPECT_FALSE(timer.armed());
}

}  // namespace
