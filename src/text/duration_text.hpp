#pragma once

#include <chrono>
#include <string>

namespace vx::util {

// A duration as a log line or an error gives it: whole seconds as such
// ("30 s"), anything else in milliseconds ("250 ms", as tests set them).
std::string duration_text(std::chrono::steady_clock::duration duration);

}  // namespace vx::util
