/*
 * Keeps the list of running remote scans and the list of subscribers to the uplink's engine
 * information. Both scan calls go through one start routine, which adds an entry to the list and
 * lets it run; the entry erases itself when it finishes, just before it calls back. All
 * subscribers share a single uplink subscription, opened for the first and closed after the last.
 * The latest engine information and station id are kept meanwhile, so that a late subscriber can
 * be answered at once.
 */
#include "vx/channel/engine/requesting/remote_scanner.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "vx/channel/engine/requesting/scan_entry.hpp"

namespace vx::channel::engine {

remote_scanner_t::remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink, std::string temp_dir,
                                   const os::scan_quota_limits_t& limits)
    : io_(io), uplink_(uplink), quota_(limits), temp_dir_(std::move(temp_dir)) {}

// The scans go last, after the information they never use.
remote_scanner_t::~remote_scanner_t() {
  if (!subscribers_.empty()) uplink_.unsubscribe();
}

void remote_scanner_t::set_temp_dir(std::string temp_dir) { temp_dir_ = std::move(temp_dir); }

remote_scanner_t::scan_t remote_scanner_t::scan_file(const std::string& path, zt::ScanOptions options,
                                                     std::optional<std::int32_t> priority,
                                                     report_callback_t callback, scan_info_callback_t info_callback,
                                                     uplink_t::scan_owner_t owner) {
  // The exact function type inside the any matters: the entry's fail_scan tells a plain scan from
  // a parted one by casting to report_callback_t.
  return start(path, std::move(options), priority, false, boost::any(std::move(callback)), std::move(info_callback),
               owner);
}

remote_scanner_t::scan_t remote_scanner_t::scan_file_parted(const std::string& path, zt::ScanOptions options,
                                                            std::optional<std::int32_t> priority,
                                                            parted_callback_t callback,
                                                            scan_info_callback_t info_callback,
                                                            uplink_t::scan_owner_t owner) {
  return start(path, std::move(options), priority, true, boost::any(std::move(callback)), std::move(info_callback),
               owner);
}

remote_scanner_t::scan_t remote_scanner_t::start(const std::string& path, zt::ScanOptions options,
                                                 std::optional<std::int32_t> priority, bool parted,
                                                 boost::any callback, scan_info_callback_t info_callback,
                                                 uplink_t::scan_owner_t owner) {
  scans_.emplace_back(*this, temp_dir_, std::move(options), std::move(callback), std::move(info_callback));
  // List iterators stay valid while other scans come and go, so this one serves both as the
  // caller's handle and as the entry's own position for erasing itself.
  const scan_t scan = std::prev(scans_.end());
  try {
    scan->start(scan, path, priority, parted, owner);
  } catch (const std::exception&) {
    // Never from within: the caller has not even got the handle yet.
    boost::asio::post(io_, scan->wrap([entry = &*scan, error = std::current_exception()] { entry->fail_scan(error); }));
  }
  return scan;
}

void remote_scanner_t::cancel(scan_t scan) { scans_.erase(scan); }

remote_scanner_t::subscription_t remote_scanner_t::subscribe_info(info_subscriber_t callback) {
  subscribers_.push_back(subscriber_t{next_key_++, std::move(callback)});
  const subscription_t subscription = std::prev(subscribers_.end());
  if (station_id_) {
    // Copies: the subscriber may unsubscribe from within.
    const info_subscriber_t subscriber = subscription->callback;
    const zt::QLAppInfo info = engine_info_;
    const std::string station_id = *station_id_;
    subscriber(info, station_id);
  } else if (subscribers_.size() == 1) {
    // Only the first subscriber gets here with a list of one; a later one, with no station id
    // known yet, waits for on_uplink_info.
    uplink_.subscribe([this](Info info) { on_uplink_info(std::move(info)); });
  }
  return subscription;
}

void remote_scanner_t::unsubscribe_info(subscription_t subscription) {
  subscribers_.erase(subscription);
  if (!subscribers_.empty()) return;
  // Forgotten with the last subscriber: a station id left here would make the next subscribe_info
  // answer with old values and never subscribe to the uplink.
  engine_info_.Clear();
  station_id_.reset();
  uplink_.unsubscribe();
}

void remote_scanner_t::on_uplink_info(Info info) {
  if (info.has_ql_info()) engine_info_.Swap(info.mutable_ql_info());
  if (info.has_kv_station_id()) station_id_ = info.kv_station_id();
  // Engine information that comes before any station id is kept and delivered along with it.
  if (!station_id_) return;

  // Subscribers may come and go from within: each one present when the news
  // came, and still present, hears it once, with the values as they came.
  const zt::QLAppInfo engine_info = engine_info_;
  const std::string station_id = *station_id_;
  std::vector<std::uint64_t> keys;
  for (const auto& subscriber : subscribers_) keys.push_back(subscriber.key);
  // With keys 0, 1, 2, if subscriber 0 removes 1 and adds 3, the walk finds nothing for 1, calls 2
  // and leaves out 3, which subscribe_info has already answered.
  for (const std::uint64_t key : keys) {
    for (const auto& subscriber : subscribers_) {
      if (subscriber.key != key) continue;
      const info_subscriber_t callback = subscriber.callback;
      callback(engine_info, station_id);
      // The callback may have erased this very node, so the inner loop must not advance from it.
      break;
    }
  }
}

}  // namespace vx::channel::engine
