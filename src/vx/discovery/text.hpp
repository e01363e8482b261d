#pragma once

// How discovery writes lists and endpoints.

#include <string>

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

}  // namespace vx::discovery
