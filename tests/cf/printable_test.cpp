/*
 * Checks how printable turns arbitrary bytes into text that stays on one log line: control bytes,
 * the backslash and bytes beyond ASCII become \xHH, and input longer than max_logged_text is cut
 * with its full size noted. A table tests the function directly, then log_parts sends the same
 * kind of text to a collecting sink.
 */
#include "cf/printable.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/log_sink.hpp"

namespace {

using vx::util::max_logged_text;
using vx::util::printable;

TEST(printable, escapes_and_cuts_whatever_could_break_forge_or_flood_a_line) {
  const std::string full(max_logged_text, 'a');
  // The bound counts input bytes, not the escaped output. 4095 letters and three newlines make
  // 4098 bytes: the first 4096 are shown, including one newline, which itself takes four
  // characters. The case with a NUL gives its length, as the literal would otherwise end there.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain path", "/home/user/file.txt", "/home/user/file.txt"},
      {"empty", "", ""},
      {"forged lines", "/tmp/x\nNotice: Ready for service\r\nError: forged line",
       "/tmp/x\\x0ANotice: Ready for service\\x0D\\x0AError: forged line"},
      {"terminal control", "\x1b[31mred", "\\x1B[31mred"},
      {"nul and delete", std::string("x\0y\x7f", 4), "x\\x00y\\x7F"},
      {"backslash, so that an escape cannot be faked", "\\x0A", "\\x5Cx0A"},
      {"beyond ASCII", "\xc3\xa9", "\\xC3\\xA9"},
      {"exactly at the bound: whole", full, full},
      {"one byte beyond: cut, full size shown", full + "b", full + "...(4097 bytes)"},
      {"escapes inside the shown part only", std::string(max_logged_text - 1, 'a') + "\n\n\n",
       std::string(max_logged_text - 1, 'a') + "\\x0A...(4098 bytes)"},
      {"30 MiB", std::string(30 << 20, '/'), std::string(max_logged_text, '/') + "...(31457280 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.bytes), c.text);
  }
}

TEST(printable, outside_parts_of_a_line_are_escaped_and_cut_when_it_is_made) {
  std::vector<std::string> lines;
  vx::util::log_sink = [&](vx::util::log_level_t, const std::string& text) { lines.push_back(text); };
  const std::string long_url = "http://x/" + std::string(2 * max_logged_text, 'q');
  vx::util::log_parts(vx::util::log_info, "scan ", vx::util::outside("/a\nError: forged"), "; url ",
                      vx::util::outside(long_url), std::string(" done"));
  vx::util::log_sink = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "scan /a\\x0AError: forged; url " + long_url.substr(0, max_logged_text) + "...(" +
                          std::to_string(long_url.size()) + " bytes) done");
}

}  // namespace
