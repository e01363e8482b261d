#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/any.hpp>

#include "io/callback_wrapper.hpp"
#include "remote_engine/scan_info_handler.hpp"
#include "vx/channel/engine/local_files/os_callbacks.hpp"
#include "vx/channel/engine/requesting/readahead.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"

namespace vx::channel::engine {

// One running remote scan: the local file, its aux session and its engine
// session on the uplink, and the callbacks object and progress handler of
// that session. Every completion it hands out is bound to its alive flag.
class remote_scanner_t::scan_entry_t : public os::callbacks_t,
                                       public util::callback_wrapper_t,
                                       public remote_engine::scan_info_handler_t {
public:
  // The scan's callbacks create temporary files in `temp_dir`; prompts are
  // answered with the options' cure.
  scan_entry_t(remote_scanner_t& scanner, const std::string& temp_dir, zt::ScanOptions options,
               boost::any result_callback, scan_info_callback_t info_callback);
  // Closes the aux session, then the engine session, then the file; the
  // descriptors the engine left open go last.
  ~scan_entry_t() override;

  // Opens the file and both sessions and starts sending the initial data
  // when the scan's turn on the channel comes (at once when there is room);
  // the call follows once the data is written. Throws what fails on the way
  // when it runs at once; later failures fail the scan.
  void start(scan_t position, const std::string& path, std::optional<std::int32_t> priority, bool parted,
             uplink_t::scan_owner_t owner);
  // Ends the scan with `error` and an empty report.
  void fail_scan(std::exception_ptr error);

  zt::SupportedCallbacks supported_callbacks() override;
  void region_fault(const regions_t& missed_region, regions_answer_t answer) override;
  void region_update(std::uint64_t offset, const std::string& buf, status_answer_t answer) override;
  void on_scan_info(zt::ScanFileInfo info) override;

private:
  // The regions still to send for one purpose, and what follows them.
  struct pump_t {
    std::deque<zt::Region> regions;
    std::function<void()> done;
  };

  // Once the scan's turn has come: the file, both sessions, then the
  // initial data.
  void begin(std::optional<std::int32_t> priority, bool parted);
  // Plans the current fault a slice at a time, then sends the plan.
  void plan_slice(regions_answer_t answer);
  void send_chunks(std::shared_ptr<pump_t> pump);
  // One more step of a pump, from a completion: its failure ends the scan.
  void continue_chunks(const std::shared_ptr<pump_t>& pump);
  void start_call(bool parted);
  void apply_result(std::exception_ptr error, zt::ScanSparseFileResult result);
  void apply_parted_result(std::exception_ptr error, zt::ScanSparseFilePartedResult result, bool final);
  // In a scan that may not cure, takes every cure the engine claims out of
  // the report and its items; the first time, says so in the log.
  void drop_claimed_cure(zt::ScanReport& report);
  void drop_claimed_cure(zt::PartedScanReport& report);
  void note_claimed_cure();
  // Keeps the new path a part of the report names for the verdict, or only
  // that it was too long for any rename.
  void note_new_path(const std::string& new_path);
  // Removes, truncates (only for a verdict that claims a cure) or renames
  // the file as the verdict says.
  void apply_verdict(bool deletion, bool cured, const zt::InodeInfo* inode_info, const std::string& new_path);
  // What a scan that may cure reports of the file, whatever the engine
  // claimed: removed, renamed, changed, or none of these; and where an act
  // that failed left it.
  struct outcome_t {
    bool removed = false;
    bool changed = false;
    // The file's path under its new name, when it has one.
    std::string new_path;
    // The errno value of an act that moved the file and did not end as
    // meant: it left the file at a name it did not mean to (then
    // `new_path`), or where the scan cannot name it; else 0.
    int act_error = 0;
    // Its bytes remain under a name that no act gave them.
    bool bytes_elsewhere = false;
    // Never while the file's bytes remain where the scan cannot reach them.
    bool cured() const {
      return !bytes_elsewhere && (removed || changed || (!new_path.empty() && act_error == 0));
    }
  };
  outcome_t outcome() const;
  template <typename report_t>
  void tell(report_t& report, const outcome_t& outcome) const;
  // The report's error number for a failed act on the file.
  static std::uint32_t act_error_number(std::exception_ptr failure);
  static std::uint32_t act_error_number(int code);
  void finish_scan(std::exception_ptr error, zt::ScanReport report);
  void finish_parted(std::exception_ptr error, zt::PartedScanReport report);

  remote_scanner_t& scanner_;
  std::string path_;
  // Verdicts and region updates touch the file only when the scan may cure.
  bool cure_;
  os::file_t file_;
  std::optional<readahead_t> planner_;
  std::optional<uplink_t::scan_turn_handle_t> turn_;
  std::optional<uplink_t::aux_session_t> aux_session_;
  std::optional<remote_engine::engine_t::session_t> engine_session_;
  zt::ScanOptions options_;
  boost::any result_callback_;
  scan_info_callback_t info_callback_;
  zt::InodeInfo inode_info_;
  // The file's size when the scan began: nothing the engine does grows it.
  std::uint64_t start_size_ = 0;
  bool claimed_cure_logged_ = false;
  scan_t position_;
  bool deletion_seen_ = false;
  bool cure_claimed_ = false;
  std::string new_path_;
  // The last new path named was longer than any path: its rename fails.
  bool new_path_too_long_ = false;
  // Set by the destructor: a walk that calls out checks it before going on.
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

}  // namespace vx::channel::engine
