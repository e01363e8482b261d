#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vx/channel/engine/local_files/free_margin.hpp"
#include "vx/channel/engine/local_files/os_files.hpp"

namespace vx::channel::engine {

// The sparse temporary copy of one aux session: a file of a fixed length in
// the temporary directory that reads as zeros until written. It owns the
// file on disk: destroying it gives back the file's blocks, also to a
// descriptor held elsewhere, and removes the file.
class aux_file_t {
public:
  // Throws boost::system::system_error ("mkstemp: ..." or "ftruncate: ...");
  // no file is left behind then. `disk_space` reads the free space of the
  // file's file system.
  aux_file_t(const std::string& directory, std::uint64_t size, disk_space_reader_t disk_space = read_disk_space);
  ~aux_file_t();

  aux_file_t(const aux_file_t&) = delete;
  aux_file_t& operator=(const aux_file_t&) = delete;

  // Writes what of the bytes falls inside the file's length; the rest is
  // dropped. Throws boost::system::system_error ("size: ...", "seek: ...",
  // "write: ...").
  void write(const void* data, std::size_t length, std::uint64_t offset);

  // How many of `length` bytes at `offset` a write would keep.
  std::uint64_t kept_bytes(std::size_t length, std::uint64_t offset) const;
  // Whether a write of `length` bytes at `offset` leaves the file system's
  // free margin, read now, with every block the bytes it keeps touch.
  room_t room_for(std::size_t length, std::uint64_t offset) const;
  // The file system's block for that count.
  std::uint64_t block_size() const { return block_size_; }
  const std::string& path() const { return path_; }
  // The descriptor the file holds open.
  int descriptor() const { return file_.native_handle(); }
  // The space the file took on disk after its last write.
  std::uint64_t disk_bytes() const { return disk_bytes_; }
  // Expires when this object goes, and the file with it: whatever the engine
  // was told of the file's bytes holds only while it has not.
  std::weak_ptr<const bool> presence() const { return presence_; }

private:
  os::file_t file_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t disk_bytes_ = 0;
  std::uint64_t block_size_ = 0;
  disk_space_reader_t disk_space_;
  std::shared_ptr<const bool> presence_ = std::make_shared<const bool>(true);
};

}  // namespace vx::channel::engine
