#include "vx/channel/engine/serving/aux_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/system/system_error.hpp>

namespace vx::channel::engine {

aux_file_t::aux_file_t(const std::string& directory, std::uint64_t size, disk_space_reader_t disk_space)
    : size_(size), disk_space_(std::move(disk_space)) {
  os::temp_file_t temp = os::make_temp_file(directory);
  file_ = std::move(temp.file);
  path_ = std::move(temp.path);
  struct stat status {};
  if (::fstat(file_.native_handle(), &status) == 0 && status.st_blksize > 0)
    block_size_ = static_cast<std::uint64_t>(status.st_blksize);
  try {
    os::truncate(file_, size);
  } catch (...) {
    ::unlink(path_.c_str());
    throw;  // the descriptor closes with file_
  }
}

aux_file_t::~aux_file_t() {
  // The engine may hold the copy open for as long as its peer keeps the
  // scan: the blocks go back now, when they stop counting against the
  // peer's bounds, and the copy reads as zeros from here on (without
  // shrinking under an engine that maps it).
  if (size_ > 0)
    ::fallocate(file_.native_handle(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size_));
  ::unlink(path_.c_str());
  boost::system::error_code ignored;
  file_.close(ignored);
}

void aux_file_t::write(const void* data, std::size_t length, std::uint64_t offset) {
  boost::system::error_code error;
  const std::uint64_t size = file_.size(error);
  if (error) throw boost::system::system_error(error, "size");
  if (offset >= size) return;
  file_.seek(offset, error);
  if (error) throw boost::system::system_error(error, "seek");
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  file_.write(data, kept, error);
  if (error) throw boost::system::system_error(error, "write");
  // Blocks, not bytes written: scattered small writes each take a block.
  struct stat status {};
  if (::fstat(file_.native_handle(), &status) == 0)
    disk_bytes_ = static_cast<std::uint64_t>(status.st_blocks) * 512;
  else
    disk_bytes_ += kept;
}

room_t aux_file_t::room_for(std::size_t length, std::uint64_t offset) const {
  const std::uint64_t kept = kept_bytes(length, offset);
  if (kept == 0) return room_t::room;
  return engine::room_for(disk_space_(path_), bytes_touched(offset, kept, block_size_));
}

std::uint64_t aux_file_t::kept_bytes(std::size_t length, std::uint64_t offset) const {
  return offset >= size_ ? 0 : std::min<std::uint64_t>(length, size_ - offset);
}

}  // namespace vx::channel::engine
