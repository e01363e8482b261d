#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::io {

// A reserve of descriptors kept free at the top of the limit takes at most
// this fraction of it (a quarter), so that a low limit still leaves most
// descriptors to those the reserve is kept from.
inline constexpr std::size_t max_descriptor_reserve_divisor = 4;

// The process's soft descriptor limit now (RLIMIT_NOFILE); INT_MAX when
// unlimited or unreadable. Callers read it at each decision: it may be
// changed from outside the process.
std::size_t descriptor_limit();

// The soft descriptor limit the daemon takes at start where the hard limit
// allows it. The shares of descriptors that peers' files and links get are
// fractions of the limit: under the common soft default of 1024 they are so
// small that one honest peer's ordinary burst of scans meets them.
inline constexpr std::uint64_t wanted_descriptor_limit = 65536;

// The soft limit to take, given the soft and hard limits now: raised towards
// `wanted` as far as `hard` allows, never lowered.
constexpr std::uint64_t raised_soft_limit(std::uint64_t soft, std::uint64_t hard,
                                          std::uint64_t wanted = wanted_descriptor_limit) {
  if (soft >= wanted || hard <= soft) return soft;
  return hard < wanted ? hard : wanted;
}

// What to say at start when the soft limit `soft` (after any raise) stays
// below `wanted` under the hard limit `hard`; empty when it reaches it.
std::string low_descriptor_limit_warning(std::uint64_t soft, std::uint64_t hard,
                                         std::uint64_t wanted = wanted_descriptor_limit);

// Raises the process's soft descriptor limit as raised_soft_limit says and
// returns the warning to log at start: why it cannot be read or set (the
// limit then stays as it was), or that it stays below the wanted one; empty
// when it reaches it.
std::string raise_descriptor_limit();

// The lowest descriptor number that a holder kept out of `reserve` may not
// hold under `limit`. Descriptors are handed out lowest first: one this high
// means that those left belong to the reserve.
constexpr std::size_t descriptor_ceiling(std::size_t limit, std::size_t reserve) {
  const std::size_t most = limit / max_descriptor_reserve_divisor;
  return limit - (reserve < most ? reserve : most);
}

// Local clients of all three local sockets together hold at most this part of
// the limit (an eighth, at most 768: three sockets of 256 clients), and the
// peers' descriptors are counted without it, so that neither side can take
// the descriptors the other needs under a low limit.
inline constexpr std::size_t local_descriptor_divisor = 8;
inline constexpr std::size_t max_local_client_descriptors = 3 * 256;

constexpr std::size_t local_client_descriptor_part(std::size_t limit) {
  const std::size_t part = limit / local_descriptor_divisor;
  return part < max_local_client_descriptors ? part : max_local_client_descriptors;
}

// The descriptors peers may hold together (handshakes, links and the files
// kept for them) under `limit`: those below the reserve's ceiling, less the
// local clients' part.
constexpr std::size_t peer_descriptor_part(std::size_t limit, std::size_t reserve) {
  return descriptor_ceiling(limit, reserve) - local_client_descriptor_part(limit);
}

static_assert(local_client_descriptor_part(1024) == 128 && peer_descriptor_part(1024, 1024) == 640);
static_assert(local_client_descriptor_part(65536) == 768 && peer_descriptor_part(65536, 1024) == 63744);

}  // namespace vx::io
