/*
 * Holds the program's name and version string as compile-time constants.
 */
#pragma once

namespace vx::core {

inline constexpr char program_name[] = "zelta-vexad";
inline constexpr char version[] = "11.1.8.2604221123";

}  // namespace vx::core
