#pragma once

// A process's memory as /proc shows it, for the tests that hold the daemon
// to its size. Such tests hold the CTest resource lock "memory"
// (tests/integration/CMakeLists.txt), so that no two of them run at once.

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "integration/process.hpp"

namespace vx::test {

// The address sanitizer's allocator holds what is freed in quarantine and
// gives nothing back when the heap is trimmed: under it resident sizes are
// printed, not checked.
inline constexpr bool resident_sizes_checked = !address_sanitized;

// A field of /proc/PID/status in bytes; 0 once the process is gone.
inline std::size_t status_bytes(pid_t pid, const std::string& field)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Everything resident: heap, code and mapped files.
inline std::size_t resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS"); }
// The most that was resident since the start or reset_peak().
inline std::size_t peak_bytes(pid_t pid) { return status_bytes(pid, "VmHWM"); }
// The anonymous part alone, what the heap holds: the pages of the program's
// files come and go with the machine's page cache, and would blur a
// comparison of what the daemon allocated.
inline std::size_t heap_bytes(pid_t pid) { return status_bytes(pid, "RssAnon"); }

// The peak starts again from the resident size now.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

inline std::size_t mib(std::size_t bytes) { return bytes >> 20; }

}  // namespace vx::test
