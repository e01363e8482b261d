#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

namespace zt::ssh {

// Log categories of the library; each has its own level (0 silent, 1..3 more detail).
enum log_category_t : int {
  log_general = 0,
  log_io = 1,
  log_packet = 2,
  log_transport = 3,
  log_kex = 4,
  log_auth = 5,
  log_connection = 6,
  log_channel = 7,
};
inline constexpr int log_category_count = 8;

// How the transport layer's lines begin.
inline constexpr const char* transport_prefix = "Transport layer: ";

using log_handler_t = std::function<void(const std::string&)>;

void set_log_level(int category, int level);
void set_all_log_levels(int level);
// An empty handler turns all output off.
void set_log_handler(log_handler_t handler);

// A peer's bytes as they may stand in a log line: vx::util::printable(), the
// escapes and the cut every log line of the daemon uses.
std::string printable(std::string_view bytes);

// A peer's string among the parts of a log line, escaped as printable() only
// when the line is made.
struct peer_text_t {
  std::string_view text;
};
inline peer_text_t peer(std::string_view text) { return {text}; }

namespace detail {
extern bool log_sink_set;
extern int log_levels[log_category_count];
void log_write(const std::string& line);

inline void log_append(std::string& line, std::string_view text) { line.append(text); }
inline void log_append(std::string& line, char c) { line.push_back(c); }
void log_append(std::string& line, peer_text_t text);
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void log_append(std::string& line, T value) {
  line.append(std::to_string(value));
}
}  // namespace detail

// The cheap test every log site makes before building a line.
inline bool log_enabled(int category, int verbosity) {
  return detail::log_sink_set && detail::log_levels[category] >= verbosity;
}

// Formats and hands one line to the sink, only when the category's level reaches the verbosity.
template <class... Parts>
void log(int category, int verbosity, const Parts&... parts) {
  if (!log_enabled(category, verbosity)) return;
  std::string line;
  (detail::log_append(line, parts), ...);
  detail::log_write(line);
}

}  // namespace zt::ssh
