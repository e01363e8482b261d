/*
 * Writes and recognises one form of text, both from the error code's own message, fetched once on
 * first use.
 */
#include "lindle/unavailable.hpp"

#include "cf/error.hpp"

namespace vx::lindle {

namespace {

const std::string& code_text()
{
  static const std::string text = zt::make_error_code(zt::EC_NO_LINDLE).message();
  return text;
}

}  // namespace

std::string unavailable_text(const std::string& cause) { return code_text() + ": " + cause; }

bool says_unavailable(const std::string& what)
{
  const std::string& text = code_text();
  if (!what.starts_with(text)) return false;
  // A text that runs on after the prefix without ": " is no match.
  return what.size() == text.size() || what.compare(text.size(), 2, ": ") == 0;
}

}  // namespace vx::lindle
