#include "io/descriptor_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace vx::io {

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const std::uint64_t raised = raised_soft_limit(limit.rlim_cur, limit.rlim_max);
  if (raised == limit.rlim_cur) return true;
  limit.rlim_cur = static_cast<rlim_t>(raised);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace vx::io
