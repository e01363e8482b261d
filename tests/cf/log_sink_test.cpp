/*
 * Checks which levels log_enabled lets through and how log_parts puts one line together from plain
 * and outside pieces. log_sink and log_threshold are shared by the whole process, so each test
 * stores a sink that collects into a local vector and empties the sink again before that vector is
 * gone.
 */
#include "cf/log_sink.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(log_sink, levels_and_the_threshold_test) {
  static_assert(vx::util::log_debug == 0 && vx::util::log_info == 1 && vx::util::log_notice == 2 &&
                vx::util::log_warning == 3 && vx::util::log_error == 4);
  EXPECT_EQ(vx::util::log_threshold, 0);
  EXPECT_FALSE(vx::util::log_enabled(vx::util::log_error));  // no sink yet

  std::vector<std::string> lines;
  vx::util::log_sink = [&](vx::util::log_level_t level, const std::string& text) {
    lines.push_back(std::to_string(level) + " " + text);
  };
  struct case_t {
    int threshold;
    vx::util::log_level_t level;
    bool enabled;
  };
  // A level passes when it is at or above the threshold. 5 lies above the highest level, so it
  // turns off even errors.
  const case_t cases[] = {
      {0, vx::util::log_debug, true},   {1, vx::util::log_debug, false}, {2, vx::util::log_notice, true},
      {3, vx::util::log_notice, false}, {4, vx::util::log_error, true},  {5, vx::util::log_error, false},
  };
  for (const case_t& c : cases) {
    vx::util::log_threshold = c.threshold;
    EXPECT_EQ(vx::util::log_enabled(c.level), c.enabled) << c.threshold << " " << c.level;
  }
  vx::util::log_sink(vx::util::log_warning, "w");
  EXPECT_EQ(lines, std::vector<std::string>{"3 w"});
  vx::util::log_sink = nullptr;
  vx::util::log_threshold = 0;
}

TEST(log_sink, outside_parts_of_a_line_are_escaped_and_cut_when_it_is_made) {
  std::vector<std::string> lines;
  vx::util::log_sink = [&](vx::util::log_level_t, const std::string& text) { lines.push_back(text); };
  const std::string long_url = "http://x/" + std::string(2 * vx::util::max_logged_text, 'q');
  vx::util::log_parts(vx::util::log_info, "scan ", vx::util::outside("/a\nError: forged"), "; url ",
                      vx::util::outside(long_url), std::string(" done"));
  // Reset ahead of the ASSERT, which leaves the test on failure and would otherwise leave a sink
  // that refers to a dead vector.
  vx::util::log_sink = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  // long_url has 9 + 2 * 4096 = 8201 bytes: the first 4096 are shown, followed by "...(8201
  // bytes)". Only the outside pieces are escaped and cut, and the plain ones around them stay
  // whole.
  EXPECT_EQ(lines[0], "scan /a\\x0AError: forged; url " + long_url.substr(0, vx::util::max_logged_text) + "...(" +
                          std::to_string(long_url.size()) + " bytes) done");
}

}  // namespace
