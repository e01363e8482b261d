#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::url {

// Percent-encoding byte by byte: ASCII letters and digits, "*", "+", "-", "."
// and "_" (and `keep`, when given) stay; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string escape(std::string_view text, std::optional<char> keep = std::nullopt);

// Percent-decoding: "+" gives a blank and "%XY" the byte XY (either case). A
// "%" with fewer than two characters after it makes the whole result empty; a
// "%" followed by a non-hexadecimal character throws std::invalid_argument.
std::string unescape(std::string_view text);

// unescape(text), or the text itself where that throws or comes out empty.
std::string unescape_or_keep(std::string_view text);

}  // namespace vx::url
