#pragma once

#include <cstdint>

namespace vx::channel::engine {

// What a callback answers when it could not be served: -1 as an unsigned
// 32-bit return value, so an exact result of 0xFFFFFFFF reads as a failure.
inline constexpr std::uint32_t callback_failed = 0xFFFFFFFF;

}  // namespace vx::channel::engine
