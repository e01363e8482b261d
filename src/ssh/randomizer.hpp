#pragma once

#include <functional>
#include <string>

namespace zt::ssh::util {

// Returns exactly n random bytes per call (packet padding, KEXINIT cookies).
using randomizer_t = std::function<std::string(unsigned n)>;

// Each owner keeps its own source for its lifetime.
randomizer_t make_randomizer();

}  // namespace zt::ssh::util
