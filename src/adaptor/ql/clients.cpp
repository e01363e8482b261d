/*
 * Keeps the set of connected scan clients and runs their requests on the shared scanner. Each
 * entry owns its codec, the list of its running scans and at most one information subscription. A
 * file request is checked, put in the list and started; its callback takes it from the list and
 * sends the report under the client's serial. An entry leaves through on_error or with the set,
 * and either way release() cancels what it still has at the scanner.
 */
#include "adaptor/ql/clients.hpp"

#include <iterator>
#include <utility>

#include "adaptor/ql/scan_options.hpp"
#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/heap_return.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/engine/requesting/scan_error.hpp"
#include "vx/channel/engine/requesting/scan_turns.hpp"

namespace vx::adaptor::ql {

namespace {

// How a path reads in log lines: in double quotes, '&' escaping the quotes
// and itself.
std::string quoted(const std::string& path)
{
  std::string text = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') text += '&';
    text += c;
  }
  return text + "\"";
}

// Turns a failure into the number a client's report carries. A missing channel and a refused scan
// both read as "not ready"; any other exception is left to scan_error_of.
std::uint32_t error_number(std::exception_ptr error)
{
  try {
    std::rethrow_exception(error);
  } catch (const channel::channel_provider_t::error_t&) {
    return zt::QL_ENGINE_NOT_READY;
  } catch (const channel::engine::scan_refused_t&) {
    // The engine has no room for this client now; it may ask again later.
    return zt::QL_ENGINE_NOT_READY;
  } catch (...) {
  }
  return channel::engine::scan_error_of(error);
}

}  // namespace

clients_t::clients_t(scanner_t& scanner) : scanner_(scanner) {}

// Emptied by hand while every member is still alive: each entry's release() counts in
// released_scans_, which is declared after entries_ and would otherwise end first.
clients_t::~clients_t()
{
  // Each entry cancels its scans and unsubscribes at the scanner.
  while (!entries_.empty()) entries_.pop_back();
}

// An empty slot goes in first because the entry must know its own position, which on_error uses to
// remove it. If construction throws, the slot is taken out again, so no null entry stays behind.
void clients_t::add(std::unique_ptr<io::message_stream_t> stream, std::string name)
{
  entries_.emplace_back();
  const auto position = std::prev(entries_.end());
  try {
    *position = std::make_unique<client_entry_t>(*this, std::move(stream), std::move(name), position);
  } catch (...) {
    entries_.erase(position);
    throw;
  }
}

// Members are initialized in their declared order: executor_ and requests_ are read from the
// stream before ipc_ takes it over. Moving ipc_ ahead of them in the class would read a null
// pointer.
clients_t::client_entry_t::client_entry_t(clients_t& owner, std::unique_ptr<io::message_stream_t> stream,
                                          std::string name, entries_t::iterator position)
    : owner_(owner), executor_(stream->get_executor()), requests_(stream->request_count()),
      ipc_(*this, std::move(stream), std::move(name)),
      position_(position)
{
  log("started");
}

// After on_error this is the second release(), which finds no scans and no subscription left; when
// the set ends it is the first.
clients_t::client_entry_t::~client_entry_t()
{
  release();
  log("stopped");
}

void clients_t::client_entry_t::release()
{
  for (const auto& running : scans_) owner_.scanner_.cancel(running.scan);
  owner_.released_scans_ += scans_.size();
  scans_.clear();
  // The count runs across clients: one leaving with 1000 scans and the next with 24 reach 1024
  // together, which asks for one heap return and starts again from 0.
  if (owner_.released_scans_ >= heap_return_scans) {
    owner_.released_scans_ = 0;
    io::return_freed_heap_soon(executor_);
  }
  if (info_subscription_) {
    owner_.scanner_.unsubscribe_info(*info_subscription_);
    info_subscription_.reset();
  }
}

void clients_t::client_entry_t::log(const std::string& text) const
{
  if (util::log_enabled(util::log_info)) util::log_sink(util::log_info, ipc_.name() + ": " + text);
}

void clients_t::client_entry_t::on_scan_file_request(std::uint32_t serial, ::ql::ScanFileRequest request,
                                                     std::optional<::ql::Priority> priority)
{
  const std::string& path = request.path();
  log("scan " + util::printable(path));
  // A NUL byte would end the name the system opens before the name the
  // engine and the report carry.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    zt::ScanReport report;
    report.set_object(path);
    report.set_error(zt::QL_PATH_NOT_ABSOLUTE);
    ipc_.send_scan_file_result(serial, std::move(report));
    return;
  }
  // No such path opens; a scan waiting for its turn holds no more than this.
  if (path.size() > max_scan_path_size) {
    zt::ScanReport report;
    report.set_object(path);
    report.set_error(zt::QL_NAME_TOO_LONG);
    ipc_.send_scan_file_result(serial, std::move(report));
    return;
  }
  // Listed before the scan starts so that the callback can capture the position; list iterators
  // stay valid while other scans come and go. The hold counts the request from here until the
  // element is erased.
  const auto scan = scans_.insert(scans_.end(), running_scan_t{{}, io::request_hold_t(requests_)});
  std::optional<std::int32_t> session_priority;
  if (priority) session_priority = to_priority(*priority);
  const bool heuristic_analysis = request.heuristic_analysis();
  try {
    // The callback must not run before scan_file returns: on_scan_result erases the very element
    // this assigns to.
    scan->scan = owner_.scanner_.scan_file(
        path, make_scan_options(request), session_priority,
        wrap([this, scan, serial, path, heuristic_analysis](std::exception_ptr error, zt::ScanReport report) {
          on_scan_result(scan, serial, path, heuristic_analysis, std::move(error), std::move(report));
        }),
        make_info_callback(serial), this);
  } catch (...) {
    // No scan was started, so the element must not stay for release() to cancel. The exception
    // then goes on to the codec, which closes the connection.
    scans_.erase(scan);
    throw;
  }
}

// Erasing first ends the request's hold, and release() can no longer cancel a finished scan. A
// report that carries its own error is sent as it is, even when the scan failed; without one, it
// is replaced by a bare report with the path, the heuristic flag and a number made from the
// exception.
void clients_t::client_entry_t::on_scan_result(scans_t::iterator scan, std::uint32_t serial, const std::string& path,
                                               bool heuristic_analysis, std::exception_ptr error,
                                               zt::ScanReport report)
{
  scans_.erase(scan);
  if (error) {
    log("cannot scan " + quoted(util::printable(path)) + ": " + util::exception_text(error));
    if (!report.has_error()) {
      report.Clear();
      report.set_object(path);
      report.set_heuristic_analysis(heuristic_analysis);
      report.set_error(static_cast<zt::ScanError>(error_number(error)));
    }
  }
  ipc_.send_scan_file_result(serial, std::move(report));
}

clients_t::scanner_t::scan_info_callback_t clients_t::client_entry_t::make_info_callback(std::uint32_t serial)
{
  return wrap([this, serial](zt::ScanFileInfo info) {
    ::ql::ScanFileInfo sent;
    // Only the object is passed on to the client.
    sent.mutable_object()->Swap(info.mutable_object());
    ipc_.send_scan_file_info(serial, std::move(sent));
  });
}

void clients_t::client_entry_t::on_scan_boot_request(std::uint32_t serial, ::ql::ScanBootRequest request,
                                                     std::optional<::ql::Priority>)
{
  // Boot scans are not carried to the uplink.
  zt::ScanReport report;
  report.set_object(request.path());
  report.set_error(zt::QL_UNEXPECTED_ERROR);
  ipc_.send_scan_boot_result(serial, std::move(report));
}

void clients_t::client_entry_t::on_subscribe_info()
{
  log("subscribe info");
  // Asking again replaces the subscription, so a client never holds two.
  if (info_subscription_) {
    owner_.scanner_.unsubscribe_info(*info_subscription_);
    info_subscription_.reset();
  }
  info_subscription_ = owner_.scanner_.subscribe_info(
      wrap([this](const zt::QLAppInfo& info, const std::string&) {
        // Information without a core fingerprint is not passed on.
        if (info.has_core_fingerprint()) ipc_.send_info_notification(info);
      }));
}

void clients_t::client_entry_t::on_unsubscribe_info()
{
  log("unsubscribe info");
  if (!info_subscription_) return;
  owner_.scanner_.unsubscribe_info(*info_subscription_);
  info_subscription_.reset();
}

void clients_t::client_entry_t::on_error(std::exception_ptr error)
{
  log(util::exception_text(error));
  clients_t& owner = owner_;
  // Takes ownership of this very entry, so it outlives its removal from the list and is destroyed
  // on return. By the time client_gone fires, size() no longer counts it and its scans are
  // cancelled.
  std::unique_ptr<client_entry_t> self = std::move(*position_);
  owner.entries_.erase(position_);
  release();
  owner.client_gone();
  // self goes here: "stopped".
}

}  // namespace vx::adaptor::ql
