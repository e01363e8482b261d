#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "remote_engine/callbacks.hpp"
#include "vx/channel/engine/local_files/os_checked_act.hpp"
#include "vx/channel/engine/local_files/os_files.hpp"
#include "vx/channel/engine/local_files/os_scan_files.hpp"
#include "vx/channel/engine/local_files/os_scan_quota.hpp"

namespace vx::channel::engine::os {

// What one scan's engine may hold on this node. A real engine keeps a few
// files open and writes at most a cured copy of the scanned file.
// Descriptors handed out and not closed, at once.
inline constexpr std::size_t max_scan_descriptors = 64;
// Temporary files made, in all.
inline constexpr std::size_t max_scan_temp_files = 32;
// Bytes the temporary files may take on disk, in all, counted in allocated
// blocks: this much plus twice the size of the scanned file...
inline constexpr std::uint64_t scan_temp_bytes_allowance = std::uint64_t{64} << 20;
// ...but never more than this, however large a sparse file claims to be.
inline constexpr std::uint64_t max_scan_temp_bytes = std::uint64_t{2} << 30;

// The temporary bytes one scan may take when the scanned file may not
// outgrow `scanned_size` bytes.
std::uint64_t scan_temp_allowance(std::uint64_t scanned_size);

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
  // Temporary files go to `temp_dir`; prompt 0 is answered with
  // `prompt_answer`. What it holds counts against `quota`, shared with the
  // node's other scans, which must outlive it; without one it has its own.
  callbacks_t(std::string temp_dir, bool prompt_answer);
  callbacks_t(std::string temp_dir, bool prompt_answer, scan_quota_t& quota);
  ~callbacks_t() override;
  callbacks_t(const callbacks_t&) = delete;
  callbacks_t& operator=(const callbacks_t&) = delete;

  // The file being scanned, as the owner opened it: the engine may act on it
  // by `path` while that name still refers to this very file, in the folder
  // that holds it now.
  void set_scanned_file(const std::string& path, const file_t& file);

  // The verdict's removal and renaming of the scanned file, under its
  // current name and only while that still names it; throw
  // boost::system::system_error ("unlinkat", "renameat").
  void remove_scanned();
  void rename_scanned(const std::string& new_path);
  // What the acts of this scan did to the scanned file.
  const scan_files_t::scanned_fate_t& scanned_fate() const { return files_.scanned_fate(); }
  // Its current path, as it was last named; empty when it has none the scan
  // knows.
  const std::string& scanned_path() const { return files_.scanned_path(); }
  // Whether its bytes or size changed, or a copy took its place.
  bool scanned_changed() const { return scanned_changed_ || files_.scanned_fate().replaced; }
  // The owner changed the file on the engine's behalf.
  void note_scanned_changed() { scanned_changed_ = true; }
  // Hooks for tests inside the acts on files by name; none by default.
  void set_act_hooks(act_hooks_t hooks) { files_.set_act_hooks(std::move(hooks)); }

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
  // Whether one more descriptor may be handed out, by this scan and the node.
  bool may_open();
  // Whether the engine may make the file of `status` `end` bytes long with
  // up to `written` bytes newly written; a temporary file may take that
  // much more of the scan's and the node's bytes.
  bool may_change(const struct stat& status, std::uint64_t end, std::uint64_t written);
  // Counts what a temporary file takes on disk now.
  void account(int fd);
  // Notes whether a change the engine made touched the scanned file.
  void note_change(const struct stat& status, bool changed);

  std::unique_ptr<scan_quota_t> own_quota_;
  scan_quota_t& quota_;
  std::set<std::int32_t> descriptors_;
  std::string temp_dir_;
  bool prompt_answer_;
  scan_files_t files_;
  std::size_t temp_files_made_ = 0;
  // Bytes each temporary file takes on disk, by identity, and in all.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> temp_bytes_;
  std::uint64_t temp_bytes_total_ = 0;
  bool scanned_changed_ = false;
};

}  // namespace vx::channel::engine::os
