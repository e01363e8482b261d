/*
 * Checks how text from outside is made fit for one log line: control bytes, backslashes and bytes
 * beyond ASCII become \xNN, and long input is cut with a note of its full size. The bound applies
 * to input bytes, before escaping. With 4095 letters and three newlines, the first 4096 bytes are
 * shown, so one newline appears as \x0A and the note says 4098 bytes.
 */
#include "text/printable.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace {

using vx::util::max_logged_text;
using vx::util::printable;

TEST(printable, escapes_and_cuts_whatever_could_break_forge_or_flood_a_line) {
  const std::string full(max_logged_text, 'a');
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

// The last case is the largest 64-bit value, which a signed or narrower conversion would print
// wrongly.
TEST(cut_note, names_the_full_size_in_decimal) {
  const struct {
    std::size_t size;
    const char* note;
  } cases[] = {
      {0, "...(0 bytes)"},
      {4097, "...(4097 bytes)"},
      {31457280, "...(31457280 bytes)"},
      {18446744073709551615u, "...(18446744073709551615 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::util::cut_note(c.size), c.note) << c.size;
}

}  // namespace
