#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::util {

// How much of a string from outside (a client's path or URL, a peer's name)
// a log line shows; PATH_MAX, so that every real path is shown whole.
inline constexpr std::size_t max_logged_text = 4096;

// Outside bytes as they may stand in a log line: printable ASCII as it is, a
// backslash and every other byte (CR, LF, other controls, non-ASCII) as \xNN,
// so that a sender can neither break a line nor forge one. Beyond
// max_logged_text bytes the rest is left out and cut_note() follows.
void append_printable(std::string& line, std::string_view bytes);
std::string printable(std::string_view bytes);

// What follows a value that a log line shows only in part: its full size, as
// in "...(31457280 bytes)".
std::string cut_note(std::size_t full_size);

}  // namespace vx::util
