#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "adaptor/ql/client_ipc.hpp"
#include "io/callback_wrapper.hpp"
#include "io/request_count.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"

namespace vx::io {
class message_stream_t;
}

namespace vx::adaptor::ql {

// The longest path the system opens (PATH_MAX less its NUL); a longer one is
// answered at once as too long.
inline constexpr std::size_t max_scan_path_size = PATH_MAX - 1;

// Scans that leaving clients take with them before the C library is asked
// to hand the freed heap back: thousands of waiting scans hold up to 9 KiB
// each, scattered between what stays, and glibc would keep the pages.
inline constexpr std::size_t heap_return_scans = 1024;

// The local scan-engine clients of the Quillon adaptor: each has its file
// scans run by the uplink's engine through the remote scanner, and may hear
// the uplink engine's information.
class clients_t {
public:
  using signal_t = boost::signals2::signal_type<
      void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
  using scanner_t = channel::engine::remote_scanner_t;

  class client_entry_t;
  using entries_t = std::list<std::unique_ptr<client_entry_t>>;

  // The scanner must outlive the set.
  explicit clients_t(scanner_t& scanner);
  // Closes every connection and cancels its scans without answers; fires
  // nothing.
  ~clients_t();

  clients_t(const clients_t&) = delete;
  clients_t& operator=(const clients_t&) = delete;

  // The connection is read at once; `name` begins every log line of it.
  void add(std::unique_ptr<io::message_stream_t> stream, std::string name);
  std::size_t size() const { return entries_.size(); }
  const entries_t& entries() const { return entries_; }

  // Fired once for each client that ends through an error.
  signal_t client_gone;

private:
  scanner_t& scanner_;
  entries_t entries_;
  // Scans cancelled by leaving clients since the heap was last handed back.
  std::size_t released_scans_ = 0;
};

// One connection. Lives until its first error or the set's end; its running
// scans are cancelled then, without answers.
class clients_t::client_entry_t : public client_ipc_t::delegate_t, public util::callback_wrapper_t {
public:
  client_entry_t(clients_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name,
                 entries_t::iterator position);
  ~client_entry_t() override;

  client_entry_t(const client_entry_t&) = delete;
  client_entry_t& operator=(const client_entry_t&) = delete;

  const std::string& name() const { return ipc_.name(); }
  std::size_t scans() const { return scans_.size(); }
  bool subscribed() const { return info_subscription_.has_value(); }

  // client_ipc_t::delegate_t
  void on_scan_file_request(std::uint32_t serial, ::ql::ScanFileRequest request,
                            std::optional<::ql::Priority> priority) override;
  void on_scan_boot_request(std::uint32_t serial, ::ql::ScanBootRequest request,
                            std::optional<::ql::Priority> priority) override;
  void on_subscribe_info() override;
  void on_unsubscribe_info() override;
  void on_error(std::exception_ptr error) override;

private:
  // A scan running for the client, counted as its request until it goes
  // from the list: answered, failed, or cancelled as the client leaves.
  struct running_scan_t {
    scanner_t::scan_t scan{};
    io::request_hold_t hold;
  };
  using scans_t = std::list<running_scan_t>;

  void on_scan_result(scans_t::iterator scan, std::uint32_t serial, const std::string& path,
                      bool heuristic_analysis, std::exception_ptr error, zt::ScanReport report);
  scanner_t::scan_info_callback_t make_info_callback(std::uint32_t serial);
  void release();
  void log(const std::string& text) const;

  clients_t& owner_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<io::request_count_t> requests_;
  client_ipc_t ipc_;
  entries_t::iterator position_;
  scans_t scans_;
  std::optional<scanner_t::subscription_t> info_subscription_;
};

}  // namespace vx::adaptor::ql
