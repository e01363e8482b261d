#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>

#include "vx/channel/file/chunk_provider.hpp"
#include "vx/channel/file/uplink.hpp"

namespace vx::channel::file {

struct scan_handle_t;

// Has local files checked by the uplink: each file is opened and hashed,
// scans of the same content share one offer to the uplink, and the offer's
// chunks are read from the file that the first of them opened.
class remote_scanner_t {
public:
  using callback_t = uplink_t::callback_t;

  // One local file being checked remotely, and the source of its chunks.
  class scan_entry_t : public chunk_provider_t {
  public:
    scan_entry_t(boost::asio::io_context& io, std::unique_ptr<boost::filesystem::ifstream> file);
    ~scan_entry_t() override;

    // Reads the range now; the result is posted. A seek or read that fails,
    // or a file shorter than the range, gives the error.
    void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) override;

    std::list<remote_scanner_t::callback_t> waiters;
    std::optional<uplink_handle_t> uplink_handle;

  private:
    boost::asio::io_context& io_;
    std::unique_ptr<boost::filesystem::ifstream> file_;
  };

  // By byte comparison of the digest.
  using entries_t = std::map<std::string, scan_entry_t>;

  // The uplink outlives the remote scanner; the owner destroys the two
  // together, this one first.
  remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink);
  // Drops every scan uncalled; the uplink is not told.
  ~remote_scanner_t();

  remote_scanner_t(const remote_scanner_t&) = delete;
  remote_scanner_t& operator=(const remote_scanner_t&) = delete;

  // The callback runs once, from the event loop and never inside this call,
  // unless the scan is cancelled or this object or the uplink goes first. A
  // file that cannot be opened, read or sized fails it at once ("cannot open
  // file", "cannot read file", "cannot seek file" with the system error) and
  // the handle is empty.
  scan_handle_t scan(const boost::filesystem::path& path, callback_t callback);
  // Withdraws one scan uncalled; an empty handle does nothing.
  void cancel(const scan_handle_t& handle);

  // For tests.
  const entries_t& entries() const { return entries_; }

private:
  void on_verdict(entries_t::iterator entry, std::exception_ptr error, const verdict_t& verdict);
  void fail_later(callback_t callback, std::exception_ptr error);

  boost::asio::io_context& io_;
  uplink_t& uplink_;
  entries_t entries_;
  // Entries out of the map whose verdict is being delivered; a waiter whose
  // callback is empty has been called or cancelled.
  std::list<entries_t::node_type> delivering_;
};

// One scan of remote_scanner_t; empty when the scan failed at once. Valid
// until the scan's callback has run or the scan has been cancelled.
struct scan_handle_t {
  struct position_t {
    remote_scanner_t::entries_t::iterator entry;
    std::list<remote_scanner_t::callback_t>::iterator waiter;
    // Names the entry once its verdict has taken it out of the map, where
    // the iterator no longer does; only compared, never followed.
    const remote_scanner_t::scan_entry_t* scan_entry;
  };
  std::optional<position_t> position;

  explicit operator bool() const { return position.has_value(); }
};

}  // namespace vx::channel::file
