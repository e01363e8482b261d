/*
 * Reads and raises the soft limit of RLIMIT_NOFILE and words the outcome. Failures to read or set
 * it come back as text or a fallback value, not as exceptions, so the caller can carry on under
 * the limit it has.
 */
#include "io/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vx::io {
namespace {

std::string limit_text(std::uint64_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

}  // namespace

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::string low_descriptor_limit_warning(std::uint64_t soft, std::uint64_t hard, std::uint64_t wanted) {
  if (soft >= wanted) return {};
  return "Descriptor limit stays at " + limit_text(soft) + " (hard limit " + limit_text(hard) + "), below the " +
         std::to_string(wanted) + " wanted; the shares of descriptors that peers' links and files get are " +
         "fractions of it";
}

std::string raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::string("Cannot read the descriptor limit: ") + std::strerror(errno);
  // Soft 1024 under hard 4096 gives 4096, which is set and still warned about; under hard 524288
  // it gives 65536 and an empty result.
  const std::uint64_t raised = raised_soft_limit(limit.rlim_cur, limit.rlim_max);
  if (raised != limit.rlim_cur) {
    // The copy keeps rlim_max, so the hard limit is passed back unchanged.
    rlimit wanted = limit;
    wanted.rlim_cur = static_cast<rlim_t>(raised);
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0)
      return "Cannot raise the descriptor limit from " + limit_text(limit.rlim_cur) + " to " + limit_text(raised) +
             ": " + std::strerror(errno);
    // Without this the warning below would judge the old soft limit.
    limit = wanted;
  }
  return low_descriptor_limit_warning(limit.rlim_cur, limit.rlim_max);
}

}  // namespace vx::io
