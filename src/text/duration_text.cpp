/*
 * Cuts to milliseconds toward zero: 1500 ms stays "1500 ms", and 999 microseconds give "0 s".
 */
#include "text/duration_text.hpp"

namespace vx::util {

std::string duration_text(std::chrono::steady_clock::duration duration)
{
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace vx::util
