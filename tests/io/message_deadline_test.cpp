#include "io/message_deadline.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vx::io::message_deadline_t;
using verdict_t = message_deadline_t::verdict_t;
using clock_t = message_deadline_t::clock_t;

TEST(message_deadline, a_message_may_take_the_progress_time_plus_its_length_at_the_lowest_rate)
{
  struct case_t {
    std::size_t length;
    std::size_t min_rate;
    clock_t::duration whole;
  };
  const case_t cases[] = {
      {0, 65536, 30s},
      {1, 65536, 30s + 16us},
      {65536, 65536, 31s},
      {2294784, 65536, 30s + 35015625us},
      {0x4000000, 65536, 30s + 1024s},
      {0xFFFFFFFF, 1, 30s + 4294967295s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(vx::io::whole_message_time(30s, c.length, c.min_rate), c.whole);
  }
}

// Events at given seconds after the message's first byte, then the verdict
// at a given second. A sender that sends a byte every 10 s never stalls, yet
// its message ends by its whole time; time spent waiting for the read
// allowance counts for neither deadline.
TEST(message_deadline, a_message_ends_by_its_deadlines_whatever_its_pace)
{
  enum class event_t { bytes, pause, resume };
  struct step_t {
    int second;
    event_t event;
  };
  struct case_t {
    const char* name;
    std::vector<step_t> steps;  // after the first byte and the header at 0 s
    int now;
    verdict_t verdict;
  };
  // Length 655360 at 65536 bytes a second: 10 s on top of the 30 s.
  const auto bytes_every_10s = [](int until) {
    std::vector<step_t> steps;
    for (int s = 10; s <= until; s += 10) steps.push_back({s, event_t::bytes});
    return steps;
  };
  const case_t cases[] = {
      {"within both", {{20, event_t::bytes}}, 39, verdict_t::on_time},
      {"no byte for 30 s", {{5, event_t::bytes}}, 35, verdict_t::stalled},
      {"a byte every 10 s, before its whole time", bytes_every_10s(30), 39, verdict_t::on_time},
      {"a byte every 10 s, at its whole time", bytes_every_10s(40), 40, verdict_t::too_slow},
      {"a byte every 10 s, long after", bytes_every_10s(600), 600, verdict_t::too_slow},
      {"a wait does not count", {{20, event_t::pause}, {100, event_t::resume}, {110, event_t::bytes}}, 119,
       verdict_t::on_time},
      {"the whole time goes on after a wait", {{20, event_t::pause}, {100, event_t::resume}, {110, event_t::bytes}},
       120, verdict_t::too_slow},
      {"the progress time starts again after a wait", {{5, event_t::pause}, {100, event_t::resume}}, 130,
       verdict_t::stalled},
      {"nothing is due while it waits", {{5, event_t::pause}}, 1000, verdict_t::on_time},
  };
  const clock_t::time_point start{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message_deadline_t deadline(30s, 65536);
    deadline.on_bytes(start);
    deadline.on_length(655360);
    EXPECT_EQ(deadline.whole(), 40s);
    for (const auto& step : c.steps) {
      const auto at = start + std::chrono::seconds(step.second);
      if (step.event == event_t::bytes) deadline.on_bytes(at);
      if (step.event == event_t::pause) deadline.pause(at);
      if (step.event == event_t::resume) deadline.resume(at);
    }
    const auto now = start + std::chrono::seconds(c.now);
    EXPECT_EQ(deadline.verdict(now), c.verdict);
    // The timer set for due() never comes after a verdict falls due.
    if (const auto due = deadline.due()) {
      EXPECT_EQ(deadline.verdict(*due - 1ns), verdict_t::on_time);
      EXPECT_NE(deadline.verdict(*due), verdict_t::on_time);
    } else {
      EXPECT_TRUE(deadline.paused());
    }
  }
}

TEST(message_deadline, nothing_is_due_between_messages_and_a_new_message_starts_afresh)
{
  const clock_t::time_point start{};
  message_deadline_t deadline(30s, 65536);
  EXPECT_FALSE(deadline.due().has_value());
  deadline.on_bytes(start);
  // Before its header the message may take the progress time alone.
  EXPECT_EQ(deadline.due(), start + 30s);
  deadline.on_length(65536);
  EXPECT_EQ(deadline.due(), start + 30s);
  deadline.on_bytes(start + 20s);
  EXPECT_EQ(deadline.due(), start + 31s);
  deadline.end();
  EXPECT_FALSE(deadline.under_way());
  EXPECT_FALSE(deadline.due().has_value());
  EXPECT_EQ(deadline.verdict(start + 1000s), verdict_t::on_time);
  EXPECT_FALSE(deadline.length().has_value());
  deadline.on_bytes(start + 1000s);
  EXPECT_EQ(deadline.due(), start + 1030s);
}

}  // namespace
