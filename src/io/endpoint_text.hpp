#pragma once

#include <sstream>
#include <string>

namespace vx::io {

// The address, a colon and the port; an IPv6 address in brackets, its scope
// after a percent sign inside them.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

}  // namespace vx::io
