#include "vx/channel/engine/requesting/scan_entry.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/channel/engine/callback_answer.hpp"
#include "vx/channel/engine/local_files/os_files.hpp"
#include "vx/channel/engine/requesting/scan_error.hpp"

namespace vx::channel::engine {
namespace {

constexpr std::uint64_t chunk_size = 8192;

// Missed regions widened in one turn of the loop: each is weighed against up
// to twice reach_runs present runs, so a slice is some hundred microseconds.
constexpr std::size_t fault_slice_regions = 4096;

// What every engine session of the scanner announces.
constexpr remote_engine::engine_t::environment_t environment{7, 600, 0};

}  // namespace

remote_scanner_t::scan_entry_t::scan_entry_t(remote_scanner_t& scanner, const std::string& temp_dir,
                                             zt::ScanOptions options, boost::any result_callback,
                                             scan_info_callback_t info_callback)
    : os::callbacks_t(temp_dir, options.cure(), scanner.quota_),
      scanner_(scanner),
      cure_(options.cure()),
      options_(std::move(options)),
      result_callback_(std::move(result_callback)),
      info_callback_(std::move(info_callback)) {
  set_act_hooks(scanner.act_hooks_);
}

remote_scanner_t::scan_entry_t::~scan_entry_t() {
  *destroyed_ = true;
  if (aux_session_) scanner_.uplink_.close_aux_session(*aux_session_);
  // Drops the call's completion uncalled.
  if (engine_session_) scanner_.uplink_.close_session(*engine_session_);
  if (turn_) scanner_.uplink_.end_scan_turn(*turn_);
}

void remote_scanner_t::scan_entry_t::start(scan_t position, const std::string& path,
                                           std::optional<std::int32_t> priority, bool parted,
                                           uplink_t::scan_owner_t owner) {
  position_ = position;
  path_ = path;
  // A scan waiting for its turn on the channel holds nothing yet, not even
  // the file.
  turn_ = scanner_.uplink_.take_scan_turn(owner, wrap([this, priority, parted] {
    try {
      begin(priority, parted);
    } catch (const std::exception&) {
      fail_scan(std::current_exception());
    }
  }));
  if (uplink_t::running(*turn_)) begin(priority, parted);
}

void remote_scanner_t::scan_entry_t::begin(std::optional<std::int32_t> priority, bool parted) {
  file_ = os::open_for_scan(path_, cure_);
  set_scanned_file(path_, file_);
  inode_info_ = os::get_inode_info(file_);
  start_size_ = inode_info_.size();
  planner_.emplace(inode_info_.size());
  // A failed aux session fails the scan, also once all its data was sent:
  // the uplink's copy lacks bytes, and no verdict on it may stand.
  aux_session_ = scanner_.uplink_.open_aux_session(
      inode_info_.size(), wrap([this](std::exception_ptr error) { fail_scan(std::move(error)); }));
  engine_session_ = scanner_.uplink_.open_session(environment, *this, priority, *this);

  auto pump = std::make_shared<pump_t>();
  for (const auto& region : planner_->present_regions()) pump->regions.push_back(region);
  pump->done = [this, parted] { start_call(parted); };
  send_chunks(std::move(pump));
}

// The data pump: one chunk of at most 8192 bytes in flight, the next read
// only once the previous one is written.
void remote_scanner_t::scan_entry_t::send_chunks(std::shared_ptr<pump_t> pump) {
  if (pump->regions.empty()) {
    const auto done = std::move(pump->done);
    done();
    return;
  }
  zt::Region& region = pump->regions.front();
  boost::system::error_code ec;
  file_.seek(region.offset(), ec);
  if (ec) throw boost::system::system_error(ec, "seek");

  Data data;
  data.set_offset(region.offset());
  std::string& buf = *data.mutable_buf();
  buf.resize(static_cast<std::size_t>(std::min(region.size(), chunk_size)));
  const std::size_t count = file_.read(buf.data(), buf.size(), ec);
  if (ec) throw boost::system::system_error(ec, "read");

  if (count == 0) {
    // The file has shrunk: what lay beyond its end is not sent.
    pump->regions.pop_front();
    boost::asio::post(scanner_.io_, wrap([this, pump] { continue_chunks(pump); }));
    return;
  }
  buf.resize(count);
  region.set_offset(region.offset() + count);
  region.set_size(region.size() - count);
  if (region.size() == 0) pump->regions.pop_front();

  scanner_.uplink_.send_data(*aux_session_, std::move(data), wrap([this, pump](std::exception_ptr error) {
                               if (error) return fail_scan(std::move(error));
                               continue_chunks(pump);
                             }));
}

void remote_scanner_t::scan_entry_t::continue_chunks(const std::shared_ptr<pump_t>& pump) {
  try {
    send_chunks(pump);
  } catch (const std::exception&) {
    fail_scan(std::current_exception());
  }
}

void remote_scanner_t::scan_entry_t::start_call(bool parted) {
  auto& uplink = scanner_.uplink_;
  if (parted) {
    zt::ScanSparseFileParted call;
    call.set_id((*aux_session_)->first);
    call.set_orig_path(path_);
    call.mutable_inode_info()->Swap(&inode_info_);
    call.mutable_scan_options()->Swap(&options_);
    *call.mutable_data_region() = planner_->present_regions();
    uplink.scan_sparse_file_parted(
        *engine_session_, std::move(call),
        wrap([this](std::exception_ptr error, std::uint32_t, zt::ScanSparseFilePartedResult result, bool final) {
          apply_parted_result(std::move(error), std::move(result), final);
        }));
    return;
  }
  zt::ScanSparseFile call;
  call.set_id((*aux_session_)->first);
  call.set_orig_path(path_);
  call.mutable_inode_info()->Swap(&inode_info_);
  call.mutable_scan_options()->Swap(&options_);
  *call.mutable_data_region() = planner_->present_regions();
  uplink.scan_sparse_file(*engine_session_, std::move(call),
                          wrap([this](std::exception_ptr error, std::uint32_t, zt::ScanSparseFileResult result) {
                            apply_result(std::move(error), std::move(result));
                          }));
}

zt::SupportedCallbacks remote_scanner_t::scan_entry_t::supported_callbacks() {
  zt::SupportedCallbacks supported = os::callbacks_t::supported_callbacks();
  supported.set_region_fault(true);
  supported.set_region_update(true);
  return supported;
}

void remote_scanner_t::scan_entry_t::region_fault(const regions_t& missed_region, regions_answer_t answer) {
  // The list goes with this call; the planner keeps what it needs of it.
  planner_->start_fault(missed_region);
  plan_slice(std::move(answer));
}

// One slice of a fault's planning, then the next posted, so that the loop
// runs between them; the engine waits for the answer and makes no other
// callback meanwhile, so nothing else touches the planner.
void remote_scanner_t::scan_entry_t::plan_slice(regions_answer_t answer) {
  if (!planner_->plan_step(fault_slice_regions)) {
    boost::asio::post(scanner_.io_, wrap([this, answer = std::move(answer)]() mutable { plan_slice(std::move(answer)); }));
    return;
  }
  // Counted as present from now on, also what the pump finds beyond the end.
  regions_t planned = planner_->finish_fault();
  auto pump = std::make_shared<pump_t>();
  for (const auto& region : planned) pump->regions.push_back(region);
  // The answer goes only once every planned byte is on the channel.
  pump->done = [answer = std::move(answer), planned = std::move(planned)] { answer(0, planned); };
  try {
    send_chunks(std::move(pump));
  } catch (const std::exception&) {
    // Not from within the engine's dispatch; the fault stays unanswered.
    boost::asio::post(scanner_.io_,
                      wrap([this, error = std::current_exception()] { fail_scan(error); }));
  }
}

void remote_scanner_t::scan_entry_t::region_update(std::uint64_t offset, const std::string& buf,
                                                   status_answer_t answer) {
  if (!cure_ || region_end(offset, buf.size()) > start_size_) return answer(callback_failed);
  const bool changes = !buf.empty() && !scanned_changed() && !os::holds_bytes(file_.native_handle(), offset, buf);
  boost::system::error_code ec;
  file_.seek(offset, ec);
  if (ec) return answer(callback_failed);
  file_.write(buf.data(), buf.size(), ec);
  if (changes) note_scanned_changed();
  if (ec) return answer(callback_failed);
  zt::Region written;
  written.set_offset(offset);
  written.set_size(buf.size());
  planner_->add(written);
  answer(0);
}

void remote_scanner_t::scan_entry_t::on_scan_info(zt::ScanFileInfo info) {
  if (!info_callback_) return;
  // A copy: the caller may cancel the scan from within.
  const scan_info_callback_t callback = info_callback_;
  callback(std::move(info));
}

void remote_scanner_t::scan_entry_t::apply_verdict(bool deletion, bool cured, const zt::InodeInfo* inode_info,
                                                   const std::string& new_path) {
  // A scan that may not cure reports the verdict and leaves the file alone.
  if (!cure_) return;
  if (deletion) {
    remove_scanned();
    return;
  }
  // Cutting the file is a cure: a verdict that claims none leaves it whole.
  if (inode_info != nullptr && cured) {
    // A cure cuts the file; it never makes it longer than it was.
    if (inode_info->size() > start_size_)
      throw boost::system::system_error(boost::system::error_code(EFBIG, boost::system::system_category()),
                                        "ftruncate");
    const std::uint64_t size = os::get_inode_info(file_).size();
    os::truncate(file_, inode_info->size());
    if (inode_info->size() != size) note_scanned_changed();
  }
  if (!new_path.empty()) rename_scanned(new_path);
}

remote_scanner_t::scan_entry_t::outcome_t remote_scanner_t::scan_entry_t::outcome() const {
  outcome_t outcome;
  const auto& fate = scanned_fate();
  outcome.act_error = fate.act_error;
  outcome.bytes_elsewhere = fate.bytes_elsewhere;
  outcome.removed = fate.removed;
  if (outcome.removed) return outcome;
  outcome.changed = scanned_changed();
  // Renamed only when its last component is another: a respelled folder or
  // the name it had moves nothing.
  const auto original = os::split_path(path_);
  const auto current = os::split_path(scanned_path());
  if (original && current && current->name != original->name)
    outcome.new_path = path_.substr(0, path_.size() - original->name.size()) + current->name;
  return outcome;
}

template <typename report_t>
void remote_scanner_t::scan_entry_t::tell(report_t& report, const outcome_t& outcome) const {
  report.clear_cured();
  report.clear_cured_by_deletion();
  report.clear_new_path();
  if (outcome.cured()) report.set_cured(true);
  // Not while the file's bytes remain under another name: what went was
  // only a name of them, or the copy that took their place.
  if (outcome.removed && !outcome.bytes_elsewhere) report.set_cured_by_deletion(true);
  // Also where a failed act left it.
  if (!outcome.new_path.empty()) report.set_new_path(outcome.new_path);
}

std::uint32_t remote_scanner_t::scan_entry_t::act_error_number(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::system::errc::too_many_links) return act_error_number(EMLINK);
  } catch (...) {
  }
  return scan_error_of(failure);
}

std::uint32_t remote_scanner_t::scan_entry_t::act_error_number(int code) {
  // Another link holds the bytes still: no removal or copy cures that.
  if (code == EMLINK) return zt::QL_CAN_NOT_BE_CURED;
  return scan_error_of_code(boost::system::error_code(code, boost::system::system_category()));
}

namespace {

// Clears the cure fields of a report and its items; whether any of them
// claimed a cure.
bool take_out_cure(zt::ScanReport& report) {
  bool claimed = report.cured() || report.cured_by_deletion() || !report.new_path().empty();
  report.clear_cured();
  report.clear_cured_by_deletion();
  report.clear_new_path();
  for (auto& item : *report.mutable_item()) claimed = take_out_cure(item) || claimed;
  return claimed;
}

bool take_out_cure(zt::PartedScanReport& report) {
  const bool claimed = report.cured() || report.cured_by_deletion() || !report.new_path().empty();
  report.clear_cured();
  report.clear_cured_by_deletion();
  report.clear_new_path();
  return claimed;
}

}  // namespace

void remote_scanner_t::scan_entry_t::drop_claimed_cure(zt::ScanReport& report) {
  if (!cure_ && take_out_cure(report)) note_claimed_cure();
}

void remote_scanner_t::scan_entry_t::drop_claimed_cure(zt::PartedScanReport& report) {
  if (!cure_ && take_out_cure(report)) note_claimed_cure();
}

void remote_scanner_t::scan_entry_t::note_claimed_cure() {
  if (claimed_cure_logged_) return;
  claimed_cure_logged_ = true;
  if (util::log_enabled(util::log_notice))
    util::log_sink(util::log_notice,
                   "Remote scan: the uplink's engine claims a cure the scan did not ask for; the report claims none");
}

void remote_scanner_t::scan_entry_t::note_new_path(const std::string& new_path) {
  new_path_too_long_ = new_path.size() > max_new_path_size;
  if (!new_path_too_long_) {
    new_path_ = new_path;
    return;
  }
  new_path_.clear();
  util::log_throttled(scanner_.new_path_log_, util::log_warning,
                      "Remote scan: the uplink's engine names a new path of ", std::to_string(new_path.size()),
                      " bytes for the file, longer than the ", std::to_string(max_new_path_size),
                      " a path may have; its rename fails");
}

void remote_scanner_t::scan_entry_t::apply_result(std::exception_ptr error, zt::ScanSparseFileResult result) {
  zt::ScanReport report;
  if (result.has_scan_report()) {
    report.Swap(result.mutable_scan_report());
    // The report is of the file asked for, whatever the engine names.
    report.set_object(path_);
  }
  drop_claimed_cure(report);
  std::exception_ptr failure;
  try {
    apply_verdict(report.cured_by_deletion(), report.cured(),
                  result.has_inode_info() ? &result.inode_info() : nullptr, report.new_path());
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  outcome_t done;
  if (cure_) {
    // Only what became of the file: the engine's claims go. What was done
    // stays in the report also when a later step failed.
    done = outcome();
    tell(report, done);
    if (!done.cured())
      for (auto& item : *report.mutable_item()) take_out_cure(item);
  }
  if (failure)
    report.set_error(static_cast<zt::ScanError>(act_error_number(failure)));
  else if (done.act_error != 0)
    report.set_error(static_cast<zt::ScanError>(act_error_number(done.act_error)));
  finish_scan(std::move(error), std::move(report));
}

void remote_scanner_t::scan_entry_t::apply_parted_result(std::exception_ptr error,
                                                         zt::ScanSparseFilePartedResult result, bool final) {
  auto& reports = *result.mutable_parted_scan_report();
  for (auto& report : reports) {
    drop_claimed_cure(report);
    if (report.level() == 0) report.set_object(path_);
  }
  for (const auto& report : reports) {
    if (report.level() != 0) continue;
    if (report.cured()) cure_claimed_ = true;
    if (report.cured_by_deletion()) {
      deletion_seen_ = true;
      break;
    }
    if (!report.new_path().empty()) note_new_path(report.new_path());
  }

  // Every part but the one that finishes the scan; the callback may cancel
  // the scan from within, which ends the walk. Nothing has been done to the
  // file yet: only the final report says what became of it, and it is a
  // report of the file itself, not of an object within it.
  const bool last_of_file = !reports.empty() && reports[reports.size() - 1].level() == 0;
  const int count = reports.size() - (final && last_of_file ? 1 : 0);
  const auto destroyed = destroyed_;
  const parted_callback_t callback = boost::any_cast<parted_callback_t>(result_callback_);
  for (int i = 0; i < count; ++i) {
    if (cure_) take_out_cure(reports[i]);
    callback(i == 0 ? error : nullptr, std::move(reports[i]), false);
    if (*destroyed) return;
  }
  if (!final) return;

  std::exception_ptr failure;
  try {
    apply_verdict(deletion_seen_, cure_claimed_, result.has_inode_info() ? &result.inode_info() : nullptr,
                  new_path_);
    // The rename comes last, as in apply_verdict, and fails as the system
    // fails a name that long.
    if (new_path_too_long_ && cure_ && !deletion_seen_)
      throw boost::system::system_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()),
                                        "renameat");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  const outcome_t done = cure_ ? outcome() : outcome_t();
  if (reports.empty() && !failure && !done.cured() && done.act_error == 0) return fail_scan(std::move(error));
  // What was done stays in the report also when a later step failed.
  zt::PartedScanReport last;
  if (last_of_file) {
    last = std::move(reports[reports.size() - 1]);
  } else {
    last.set_object(path_);
    last.set_level(0);
  }
  if (cure_) tell(last, done);
  if (failure)
    last.set_error(act_error_number(failure));
  else if (done.act_error != 0)
    last.set_error(act_error_number(done.act_error));
  finish_parted(std::move(error), std::move(last));
}

void remote_scanner_t::scan_entry_t::fail_scan(std::exception_ptr error) {
  if (boost::any_cast<report_callback_t>(&result_callback_) != nullptr)
    finish_scan(std::move(error), zt::ScanReport());
  else
    finish_parted(std::move(error), zt::PartedScanReport());
}

// The entry goes first, with both its sessions and the file: the caller may
// start the next scan of the same file at once.
void remote_scanner_t::scan_entry_t::finish_scan(std::exception_ptr error, zt::ScanReport report) {
  const report_callback_t callback = boost::any_cast<report_callback_t>(std::move(result_callback_));
  scanner_.scans_.erase(position_);
  if (callback) callback(std::move(error), std::move(report));
}

void remote_scanner_t::scan_entry_t::finish_parted(std::exception_ptr error, zt::PartedScanReport report) {
  const parted_callback_t callback = boost::any_cast<parted_callback_t>(std::move(result_callback_));
  scanner_.scans_.erase(position_);
  if (callback) callback(std::move(error), std::move(report), true);
}

}  // namespace vx::channel::engine
