#pragma once

#include <cstdint>

namespace vx::util {

// Advances `last` to the next serial that `in_use` (any map keyed by serial)
// does not hold and returns it. The counter wraps past its largest value to
// 0; a serial still in use is skipped, so a request never takes the number
// of one still waiting for its answer.
template <class Map>
std::uint32_t next_serial(std::uint32_t& last, const Map& in_use)
{
  do ++last;
  while (in_use.count(last) != 0);
  return last;
}

}  // namespace vx::util
