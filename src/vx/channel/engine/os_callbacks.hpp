#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "remote_engine/callbacks.hpp"
#include "vx/channel/engine/os_files.hpp"
#include "vx/channel/engine/os_scan_files.hpp"

namespace vx::channel::engine::os {

// What one scan's engine may hold on this node. A real engine keeps a few
// files open and writes at most a cured copy of the scanned file.
// Descriptors handed out and not closed, at once.
inline constexpr std::size_t max_scan_descriptors = 64;
// Temporary files made, in all.
inline constexpr std::size_t max_scan_temp_files = 32;
// Bytes the temporary files may grow by, in all: this much plus twice the
// size of the scanned file.
inline constexpr std::uint64_t scan_temp_bytes_allowance = std::uint64_t{64} << 20;

// Answers a remote engine's file callbacks from the local file system, for
// the scan of one local file. Every answer is given before the operation
// returns; a failure is the return value 0xFFFFFFFF, never an exception.
//
// The engine runs on another node, so what it may touch here is narrow: the
// descriptors this object handed out, and by name only the files of the scan
// (see scan_files_t). Every other name is refused and the file system is left
// as it was. Only a scan that may cure (the prompt answer) writes to the
// scanned file, and never past the size it had when the scan began.
// Descriptors the engine leaves open are closed before the next call and when
// the object goes, and its temporary files go with the object too.
class callbacks_t : public remote_engine::callbacks_t {
public:
  // Temporary files go to `temp_dir`; prompt 0 is answered with `prompt_answer`.
  callbacks_t(std::string temp_dir, bool prompt_answer);
  ~callbacks_t() override;
  callbacks_t(const callbacks_t&) = delete;
  callbacks_t& operator=(const callbacks_t&) = delete;

  // The file being scanned, as the owner opened it: the engine may act on it
  // by `path` while that name still refers to this very file.
  void set_scanned_file(const std::string& path, const file_t& file);

  zt::SupportedCallbacks supported_callbacks() override;
  // A call with a path makes that path the scanned file, to be fixed by its
  // first check; a call without one keeps the file the owner set.
  void on_call(const std::string* path) override;

  void create_file(const std::string& file, status_answer_t answer) override;
  void open_file(const std::string& file, std::uint32_t mode, status_answer_t answer) override;
  void close_file(std::uint32_t file, status_answer_t answer) override;
  void read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer) override;
  void write_file(std::uint32_t file, const std::string& buf, status_answer_t answer) override;
  void seek_to_start(std::uint32_t file, status_answer_t answer) override;
  void seek_to_end(std::uint32_t file, status_answer_t answer) override;
  void seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void get_file_size(std::uint32_t file, status_answer_t answer) override;
  void rename_file(const std::string& src_file, const std::string& dest_file, status_answer_t answer) override;
  void set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t answer) override;
  void delete_file(const std::string& file, status_answer_t answer) override;
  void get_file_attrib(const std::string& file, status_answer_t answer) override;
  void open_tmp_file(bytes_answer_t answer) override;
  void prompt_on(std::uint32_t prompt, status_answer_t answer) override;

  // The descriptors handed to the engine and not closed since, ascending.
  const std::set<std::int32_t>& descriptors() const { return descriptors_; }

private:
  // The descriptor a callback names, or -1 when it names none of ours.
  int ours(std::uint32_t file) const;
  void seek(std::uint32_t file, std::int64_t offset, int whence, status_answer_t& answer);
  // Hands an opened descriptor to the engine; regular files block as usual,
  // anything else stays non-blocking so no read or write can stall the daemon.
  std::uint32_t hand_over(scan_files_t::opened_t opened);
  void close_abandoned();
  // Whether the engine may make the file behind `fd` `end` bytes long, or
  // leave it so; counts what a temporary file grows by.
  bool may_grow(int fd, std::uint64_t end);

  std::set<std::int32_t> descriptors_;
  std::string temp_dir_;
  bool prompt_answer_;
  scan_files_t files_;
  std::size_t temp_files_made_ = 0;
  std::uint64_t temp_bytes_grown_ = 0;
};

}  // namespace vx::channel::engine::os
