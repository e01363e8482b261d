#pragma once

#include <string>
#include <string_view>

namespace zt::ssh {

// The domain after "@" in the names of this library's own SSH extensions
// (RFC 4250 section 4.6.1). A name under the reserved ".invalid" top-level
// domain, so the names squat on nobody's domain; every node uses the same.
inline constexpr std::string_view extension_domain = "vexad.invalid";

// base + "@" + extension_domain, e.g. "keep-alive@vexad.invalid".
inline std::string extension_name(std::string_view base) {
  std::string name(base);
  name += '@';
  name += extension_domain;
  return name;
}

}  // namespace zt::ssh
