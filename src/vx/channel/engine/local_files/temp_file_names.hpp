#pragma once

#include <string>
#include <string_view>

namespace vx::channel::engine {

// The names this daemon gives its files in `temp_dir`. The files' makers and
// the removal of what a killed daemon left take them from here alone.

// Aux files of the serving side: sparse copies of peers' files.
inline constexpr std::string_view aux_file_prefix = "tmp-";
// Files that the uplink's engine has the requesting side create in a scan.
inline constexpr std::string_view engine_temp_file_prefix = "vx-channel-engine-";
// What mkstemp replaces with six letters or digits.
inline constexpr std::string_view mkstemp_placeholder = "XXXXXX";
// The file whose lock tells daemons sharing a folder which of them may clean
// it; it is kept, so that the lock always names the same file.
inline constexpr std::string_view temp_dir_lock_name = ".vexad-engine.lock";

// The template that mkstemp completes into a name of `prefix`.
inline std::string temp_file_template(std::string_view prefix)
{
  return std::string(prefix).append(mkstemp_placeholder);
}

}  // namespace vx::channel::engine
