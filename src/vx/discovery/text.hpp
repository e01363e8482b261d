#pragma once

// How discovery writes lists, endpoints and log lines.

#include <string>
#include <string_view>

#include "cf/log_sink.hpp"
#include "io/endpoint_text.hpp"

namespace vx::discovery {

// "{ a, b }"; an empty list is "{ }".
template <class Range, class Format>
std::string list_text(const Range& items, Format format) {
  std::string text = "{";
  bool first = true;
  for (const auto& item : items) {
    text += first ? " " : ", ";
    text += format(item);
    first = false;
  }
  return text + " }";
}

using vx::io::endpoint_text;

// Builds the line only when it will be written.
template <class... Parts>
void log(vx::util::log_level_t level, std::string_view prefix, const Parts&... parts) {
  if (!vx::util::log_enabled(level)) return;
  std::string line(prefix);
  ((line += parts), ...);
  vx::util::log_sink(level, line);
}

}  // namespace vx::discovery
