#pragma once

#include <string>

namespace vx::test {

// The source tree this test was built from, where the test scripts (the test
// PKI among them) live. Fixed at build time: a path derived from __FILE__ is
// relative whenever the compiler is handed relative paths (ccache's base_dir).
inline std::string source_dir() { return VX_SOURCE_DIR; }

}  // namespace vx::test
