/*
 * Keeps a temporary file whose size is fixed when it is made and whose path is removed with the
 * object. Writes may come at any offset, but whatever lies past that size is silently dropped, so
 * the file never grows.
 */
#include "vx/channel/engine/aux_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <boost/system/system_error.hpp>

namespace vx::channel::engine {
namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw boost::system::system_error(error, boost::system::system_category(), what);
}

}  // namespace

aux_file_t::aux_file_t(const std::string& directory, std::uint64_t size) {
  os::temp_file_t temp = os::make_temp_file(directory);
  file_ = std::move(temp.file);
  path_ = std::move(temp.path);
  // A constructor that throws gets no destructor call, so the new file has to be unlinked here.
  try {
    os::truncate(file_, size);
  } catch (...) {
    ::unlink(path_.c_str());
    throw;  // the descriptor closes with file_
  }
}

aux_file_t::~aux_file_t() {
  ::unlink(path_.c_str());
  boost::system::error_code ignored;
  file_.close(ignored);
}

void aux_file_t::write(const void* data, std::size_t length, std::uint64_t offset) {
  const int fd = file_.native_handle();
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw_errno(errno, "size");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (offset >= size) return;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw_errno(errno, "seek");
  // For a size of 100, 20 bytes at offset 90 are cut to 10.
  std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  const char* next = static_cast<const char*>(data);
  // One write may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (left > 0) {
    const std::size_t chunk = std::min<std::size_t>(left, std::numeric_limits<ssize_t>::max());
    const ssize_t written = ::write(fd, next, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace vx::channel::engine
