#pragma once

// How discovery writes lists, endpoints and log lines.

#include <sstream>
#include <string>
#include <string_view>

#include "cf/log_sink.hpp"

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

// The address, a colon and the port; an IPv6 address in brackets, its scope
// after a percent sign inside them.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Builds the line only when it will be written.
template <class... Parts>
void log(vx::util::log_level_t level, std::string_view prefix, const Parts&... parts) {
  if (!vx::util::log_enabled(level)) return;
  std::string line(prefix);
  ((line += parts), ...);
  vx::util::log_sink(level, line);
}

}  // namespace vx::discovery
