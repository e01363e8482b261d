#pragma once

namespace vx::util {

// Gives the file at `path` (not a symlink's target) to the real user and the
// named group. Throws std::runtime_error for an unknown group and
// boost::system::system_error for a failed lookup or ownership change.
void chown_to_group(const char* path, const char* group);

}  // namespace vx::util
