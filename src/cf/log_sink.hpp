#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "text/printable.hpp"

namespace vx::util {

// Unscoped so that a level compares with the int thresholds directly.
enum log_level_t : int { log_debug = 0, log_info = 1, log_notice = 2, log_warning = 3, log_error = 4 };

// Where every log line of the daemon goes; empty until main points it at the
// logging library.
extern std::function<void(log_level_t, const std::string&)> log_sink;

// Every log site compares its level with this before it formats its line.
extern int log_threshold;

// The test each log site makes before building its line.
inline bool log_enabled(log_level_t level) { return log_sink && level >= log_threshold; }

// A string from outside (a client, a peer) among the parts of a line,
// escaped and cut as printable() only when the line is made.
struct outside_text_t {
  std::string_view text;
};
inline outside_text_t outside(std::string_view text) { return {text}; }

namespace detail {
inline void log_append(std::string& line, outside_text_t part) { append_printable(line, part.text); }
template <class Part>
void log_append(std::string& line, const Part& part) {
  line += part;
}
}  // namespace detail

// Writes the parts (strings, string views, characters, outside() texts) as
// one line, which is built only when it will be written.
template <class... Parts>
void log_parts(log_level_t level, const Parts&... parts) {
  if (!log_enabled(level)) return;
  std::string line;
  (detail::log_append(line, parts), ...);
  log_sink(level, line);
}

}  // namespace vx::util
