#include "util/party_lines.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace {

using vx::share::party_t;
using clock_type = vx::util::log_throttle_t::clock_t;
using namespace std::chrono_literals;

TEST(party_lines, each_party_logs_each_kind_once_an_interval_and_is_forgotten_when_idle) {
  vx::test::log_lines_t log;
  clock_type::time_point now{};
  vx::util::party_lines_t<2> lines([&] { return now; }, 10s);
  const party_t churner = party_t::link(1);
  const party_t other = party_t::uid(7);
  for (int n = 0; n < 100; ++n) lines.line(churner, 0, "opened ", n);
  lines.line(churner, 1, "closed");
  lines.line(other, 0, "opened");
  // One Info line of each kind for each party; another party's first line
  // is never held back by a churner.
  EXPECT_EQ(log.starting_with("Info: ").size(), 3u);
  EXPECT_EQ(log.starting_with("Debug: opened ").size(), 99u);
  EXPECT_TRUE(log.has("Info: opened"));
  // Past the interval the kind logs again, with what it held back.
  now += 10s;
  lines.line(churner, 0, "opened again");
  EXPECT_TRUE(log.has("Info: opened again (99 more like it not logged)")) << log.lines.back();
  // A party idle for two intervals is forgotten; one still in use is kept.
  EXPECT_EQ(lines.size(), 2u);
  now += 15s;
  lines.line(churner, 1, "closed again");
  EXPECT_EQ(lines.size(), 1u) << "the other party, idle for 25 s, is forgotten";
}

// With Debug off the first line of each kind still goes at Info.
TEST(party_lines, lines_go_at_info_whatever_the_debug_level) {
  vx::test::log_lines_t log;
  vx::util::log_threshold = vx::util::log_info;
  vx::util::party_lines_t<1> lines;
  lines.line(party_t::link(1), 0, "started");
  lines.line(party_t::link(1), 0, "started again");
  EXPECT_EQ(log.lines, std::vector<std::string>{"Info: started"});
}

}  // namespace
