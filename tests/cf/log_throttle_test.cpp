#include "cf/log_throttle.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace vx::util {
namespace {

using namespace std::chrono_literals;

TEST(log_throttle, one_line_per_interval_and_the_count_of_those_held_back) {
  struct step_t {
    std::chrono::milliseconds at;
    std::optional<std::size_t> expected;
  };
  const std::vector<step_t> steps = {
      {0ms, 0},                // the first line goes out
      {1ms, std::nullopt},     // a flood within the interval is held back
      {5000ms, std::nullopt},  //
      {9999ms, std::nullopt},  //
      {10000ms, 3},            // a full interval later: out, with the three held back
      {10001ms, std::nullopt},
      {60000ms, 1},  // a quiet spell changes nothing
      {70000ms, 0},
  };
  log_throttle_t throttle(10s);
  const auto start = log_throttle_t::clock_t::time_point{} + 1h;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(throttle.admit(start + step.at), step.expected);
  }
  EXPECT_EQ(log_throttle_t::held_back_note(0), "");
  EXPECT_EQ(log_throttle_t::held_back_note(184), " (184 more like it not logged)");
}

}  // namespace
}  // namespace vx::util
