#pragma once

// The bytes this process has allocated and not freed, as its allocator
// counts them: for tests that hold the heap a structure keeps to a bound.
// Deterministic within one single-threaded test, whatever else runs on the
// machine.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count; its header does not come with every compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vx::test {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are mapped apart from the arena.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace vx::test
