#pragma once

#include <cstdlib>
#include <string_view>

namespace vx::bench {

// A run that only shows that the bench still runs to its end: the test of
// each bench in the default build sets VX_BENCH_SMALL=1. Sizes and times are
// cut to seconds, and the figures mean nothing.
inline bool small_run()
{
  const char* value = std::getenv("VX_BENCH_SMALL");
  return value != nullptr && !std::string_view(value).empty() && std::string_view(value) != "0";
}

// What a bench returns where this machine lacks what it measures against (a
// network namespace of its own, an OpenSSH server it may start): its test
// is then skipped (SKIP_RETURN_CODE in cmake/vx.cmake), not failed.
inline constexpr int cannot_run = 77;

// `full`, or `small` in a small run.
template <class T>
T sized(T full, T small)
{
  return small_run() ? small : full;
}

}  // namespace vx::bench
