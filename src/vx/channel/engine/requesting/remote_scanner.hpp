#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>

#include "cf/log_throttle.hpp"
#include "ql_appinfo.pb.h"
#include "remote_engine.pb.h"
#include "scan_report.pb.h"
#include "vx/channel/engine/local_files/os_checked_act.hpp"
#include "vx/channel/engine/local_files/os_scan_quota.hpp"
#include "vx/channel/engine/protocol.pb.h"
#include "vx/channel/engine/requesting/uplink.hpp"

namespace vx::channel::engine {

// The longest new path of the scanned file that a parted scan keeps from the
// part of the uplink's report that names it to the verdict: the longest path
// the system opens (PATH_MAX less its NUL). A longer one names no file, and
// every scan in flight would keep one.
inline constexpr std::size_t max_new_path_size = PATH_MAX - 1;

// Scans files of this node with the uplink's scan engine. A scan streams the
// file's head and tail into a sparse copy on the uplink, calls the engine's
// sparse-file scan on it, answers the engine's region faults with the parts
// the read-ahead planner picks and its other callbacks from the local file,
// then applies the verdict to the file (only for scans asked to cure) and
// hands the report to its caller. It also passes the uplink's engine
// information to its subscribers.
class remote_scanner_t {
public:
  using report_callback_t = std::function<void(std::exception_ptr, zt::ScanReport)>;
  using parted_callback_t = std::function<void(std::exception_ptr, zt::PartedScanReport, bool final)>;
  using scan_info_callback_t = std::function<void(zt::ScanFileInfo)>;
  using info_subscriber_t = std::function<void(const zt::QLAppInfo& info, const std::string& station_id)>;

  class scan_entry_t;
  using scan_list_t = std::list<scan_entry_t>;
  // Valid until the scan's callback runs, or it is cancelled.
  using scan_t = scan_list_t::iterator;

  struct subscriber_t {
    // Lets a walk over the subscribers survive changes made from within.
    std::uint64_t key;
    info_subscriber_t callback;
  };
  using subscription_t = std::list<subscriber_t>::iterator;

  // The uplink must outlive the scanner. The engines of all its scans share
  // the node's bounds on descriptors and temporary bytes.
  remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink, std::string temp_dir,
                   const os::scan_quota_limits_t& limits = {});
  // Running scans go without their callbacks.
  ~remote_scanner_t();

  remote_scanner_t(const remote_scanner_t&) = delete;
  remote_scanner_t& operator=(const remote_scanner_t&) = delete;

  // For scans started from now on; empty while the daemon holds no folder
  // for them: their engines get no temporary files.
  void set_temp_dir(std::string temp_dir);
  const std::string& temp_dir() const { return temp_dir_; }

  // Never throws for a failure of the scan: the callback gets it, later,
  // never from within. The callback runs at most once, and not at all once
  // the scan is cancelled or the scanner is gone. Scans of one owner (the
  // local client that asked) wait for their turns on the channel in the
  // rotation with the other owners' (uplink_t::take_scan_turn).
  scan_t scan_file(const std::string& path, zt::ScanOptions options, std::optional<std::int32_t> priority,
                   report_callback_t callback, scan_info_callback_t info_callback,
                   uplink_t::scan_owner_t owner = nullptr);
  // The engine's parted call: the callback runs for every part, the last
  // call marked final.
  scan_t scan_file_parted(const std::string& path, zt::ScanOptions options, std::optional<std::int32_t> priority,
                          parted_callback_t callback, scan_info_callback_t info_callback,
                          uplink_t::scan_owner_t owner = nullptr);
  // Ends the scan without its callback.
  void cancel(scan_t scan);

  // A subscriber hears the engine information and station id whenever the
  // uplink reports either, once a station id is known; at once when it is.
  subscription_t subscribe_info(info_subscriber_t callback);
  void unsubscribe_info(subscription_t subscription);

  const scan_list_t& scans() const { return scans_; }

  // Hooks for tests inside the acts on scanned files, for scans started from
  // now on; none by default.
  void set_act_hooks(os::act_hooks_t hooks) { act_hooks_ = std::move(hooks); }

private:
  scan_t start(const std::string& path, zt::ScanOptions options, std::optional<std::int32_t> priority,
               bool parted, boost::any callback, scan_info_callback_t info_callback, uplink_t::scan_owner_t owner);
  void on_uplink_info(Info info);

  boost::asio::io_context& io_;
  uplink_t& uplink_;
  // Before the scans, which count against it until they go.
  os::scan_quota_t quota_;
  scan_list_t scans_;
  std::list<subscriber_t> subscribers_;
  zt::QLAppInfo engine_info_;
  std::optional<std::string> station_id_;
  std::string temp_dir_;
  std::uint64_t next_key_ = 0;
  os::act_hooks_t act_hooks_;
  // The uplink's new paths past max_new_path_size, whichever scan met them.
  util::log_throttle_t new_path_log_;
};

}  // namespace vx::channel::engine
