/*
 * Makes outside bytes fit for a log line by escaping and shortening them.
 */
#include "text/printable.hpp"

namespace vx::util {

void append_printable(std::string& line, std::string_view bytes)
{
  static const char digits[] = "0123456789ABCDEF";
  // The limit counts input bytes; escaped ones take four characters each, so the output can be
  // longer.
  const std::string_view shown = bytes.substr(0, max_logged_text);
  for (const char c : shown) {
    // Unsigned, so that bytes from 0x80 up give a digit index of 0 to 15.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      line.push_back(c);
    } else {
      line += "\\x";
      line.push_back(digits[byte >> 4]);
      line.push_back(digits[byte & 15]);
    }
  }
  if (shown.size() < bytes.size()) line += cut_note(bytes.size());
}

std::string printable(std::string_view bytes)
{
  std::string text;
  append_printable(text, bytes);
  return text;
}

std::string cut_note(std::size_t full_size) { return "...(" + std::to_string(full_size) + " bytes)"; }

}  // namespace vx::util
