/*
 * Checks that a duration prints in seconds when it is a whole number of them, zero included, and
 * otherwise in milliseconds, so 1500 ms is not rounded.
 */
#include "text/duration_text.hpp"

#include <gtest/gtest.h>

namespace vx::util {
namespace {

using namespace std::chrono_literals;

TEST(duration_text, whole_seconds_as_seconds_anything_else_in_milliseconds)
{
  const struct {
    std::chrono::steady_clock::duration duration;
    const char* text;
  } cases[] = {
      {90s, "90 s"}, {1000ms, "1 s"}, {1500ms, "1500 ms"}, {250ms, "250 ms"}, {0ms, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text);
}

}  // namespace
}  // namespace vx::util
