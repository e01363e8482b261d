#pragma once

#include <string>

#include "vx/channel/engine/local_files/os_filesystem.hpp"

namespace vx::channel::engine::os {

// A created temporary file, open for reading and writing.
struct temp_file_t {
  file_t file;
  std::string path;
};

// "tmp-XXXXXX" in `dir`, made by mkstemp; throws boost::system::system_error
// ("mkstemp").
temp_file_t make_temp_file(const std::string& dir);

}  // namespace vx::channel::engine::os
