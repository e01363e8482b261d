/*
 * Percent-encodes and decodes text byte by byte, without regard to character encoding, so a
 * multi-byte character becomes several escapes.
 */
#include "url/escape.hpp"

#include <stdexcept>

namespace vx::url {

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool stays(char c) { return is_alnum(c) || c == '*' || c == '+' || c == '-' || c == '.' || c == '_'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("bad hexadecimal digit in percent-encoding");
}

}  // namespace

std::string escape(std::string_view text, std::optional<char> keep)
{
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    if ((keep && c == *keep) || stays(c)) {
      result += c;
      continue;
    }
    // Unsigned, because a negative char would give a negative index after the shift.
    const auto byte = static_cast<unsigned char>(c);
    result += '%';
    result += digits[byte >> 4];
    result += digits[byte & 0x0F];
  }
  return result;
}

std::string unescape(std::string_view text)
{
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%') {
      // At least three characters must be left, "%" included: "ab%4" has two at i = 2 and gives
      // the empty string, dropping "ab" too.
      if (text.size() - i < 3) return {};
      // "%2F" gives 2 << 4 | 15 = 47, the byte "/". The loop's own step then passes the "%".
      result += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      result += c;
    }
  }
  return result;
}

std::string unescape_or_keep(std::string_view text)
{
  try {
    std::string result = unescape(text);
    // An empty result may mean a cut-off escape, so the input is returned instead.
    if (!result.empty()) return result;
  } catch (const std::invalid_argument&) {
  }
  return std::string(text);
}

}  // namespace vx::url
