#pragma once

#include <string>

namespace zt::ssh::util {

// Overwrites every byte the string's buffer holds, its spare capacity
// included, then empties it: a secret must not stay behind in memory that is
// freed or reused.
void cleanse(std::string& bytes) noexcept;

}  // namespace zt::ssh::util
