/*
 * Checks URL escaping and its two ways back. escape leaves letters, digits and *+-._ alone and
 * turns other bytes into %XX, apart from one character the caller may keep. unescape is strict
 * about bad input, while unescape_or_keep falls back to the text it was given.
 */
#include "url/escape.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vx::url;

TEST(Escape, Table)
{
  struct case_t {
    std::string text;
    std::optional<char> keep;
    std::string escaped;
  };
  const case_t cases[] = {
      {"a b~c/d", std::nullopt, "a%20b%7Ec%2Fd"},
      {"a b~c/d", '/', "a%20b%7Ec/d"},
      {"*+-._", std::nullopt, "*+-._"},
      {"AZaz09", std::nullopt, "AZaz09"},
      // Every byte of a multi-byte character on its own.
      {"\xC3\xA9", std::nullopt, "%C3%A9"},
      {std::string("\0\xFF", 2), std::nullopt, "%00%FF"},
      {"?&=#%", std::nullopt, "%3F%26%3D%23%25"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape(c.text, c.keep), c.escaped);
  }
}

TEST(Unescape, Table)
{
  struct case_t {
    std::string text;
    std::string unescaped;
  };
  const case_t cases[] = {
      {"a+b%41", "a bA"},
      {"%c3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      // Fewer than two characters after a "%": nothing at all.
      {"100%", ""},
      {"ab%4", ""},
      {"%g", ""},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unescape(c.text), c.unescaped);
  }
  // Two characters do follow the "%" here, but they are not both hex digits: that throws, whereas
  // a "%" cut short empties the whole result.
  EXPECT_THROW(unescape("%g1"), std::invalid_argument);
  EXPECT_THROW(unescape("%1g"), std::invalid_argument);
  EXPECT_THROW(unescape("a%zz"), std::invalid_argument);
}

// Input that makes unescape throw, like "%g1", or return nothing, like "100%", comes back
// unchanged.
TEST(UnescapeOrKeep, Table)
{
  struct case_t {
    std::string text;
    std::string result;
  };
  const case_t cases[] = {
      {"a+b%41", "a bA"},
      {"100%", "100%"},
      {"50%", "50%"},
      {"%g1", "%g1"},
      {"%zz", "%zz"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unescape_or_keep(c.text), c.result);
  }
}

TEST(Escape, UnescapeUndoesEscape)
{
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  // "+" stays as it is when escaping but means a blank when unescaping.
  std::string without_plus;
  for (const char c : all)
    if (c != '+') without_plus += c;
  EXPECT_EQ(unescape(escape(without_plus)), without_plus);
}

}  // namespace
