#pragma once

#include <cstddef>

namespace vx::io {

// A reserve of descriptors kept free at the top of the limit takes at most
// this fraction of it (a quarter), so that a low limit still leaves most
// descriptors to those the reserve is kept from.
inline constexpr std::size_t max_descriptor_reserve_divisor = 4;

// The process's soft descriptor limit now (RLIMIT_NOFILE); INT_MAX when
// unlimited or unreadable. Callers read it at each decision: it may be
// changed from outside the process.
std::size_t descriptor_limit();

// The lowest descriptor number that a holder kept out of `reserve` may not
// hold under `limit`. Descriptors are handed out lowest first: one this high
// means that those left belong to the reserve.
constexpr std::size_t descriptor_ceiling(std::size_t limit, std::size_t reserve) {
  const std::size_t most = limit / max_descriptor_reserve_divisor;
  return limit - (reserve < most ? reserve : most);
}

}  // namespace vx::io
