/*
 * Creates a uniquely named file in a folder and returns it open, with its path.
 */
#include "vx/channel/engine/local_files/os_temp_file.hpp"

#include <cerrno>
#include <filesystem>

#include <stdlib.h>

#include <boost/system/system_error.hpp>

#include "vx/channel/engine/local_files/temp_file_names.hpp"

namespace vx::channel::engine::os {

temp_file_t make_temp_file(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / temp_file_template(aux_file_prefix)).string();
  // mkstemp writes the chosen letters into this buffer, so afterwards `path` holds the name really
  // created.
  const int fd = ::mkstemp(path.data());
  if (fd < 0)
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), "mkstemp");
  temp_file_t temp{{}, std::move(path)};
  temp.file.native_handle(fd);
  return temp;
}

}  // namespace vx::channel::engine::os
