#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "io/ipc_link.hpp"
#include "ql_appinfo.pb.h"
#include "ql_client_ipc.pb.h"
#include "scan_report.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::adaptor::ql {

// One local scan-engine client's connection, spoken to as the Quillon engine
// would: hands each request to the owner and sends the answers. A message
// that does not parse, has no tag, lacks its serial or request, or is no
// request of a local client ends the connection without an answer.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // May throw: the codec then fails as for a bad message.
    virtual void on_scan_file_request(std::uint32_t serial, ::ql::ScanFileRequest request,
                                      std::optional<::ql::Priority> priority) = 0;
    virtual void on_scan_boot_request(std::uint32_t serial, ::ql::ScanBootRequest request,
                                      std::optional<::ql::Priority> priority) = 0;
    virtual void on_subscribe_info() = 0;
    virtual void on_unsubscribe_info() = 0;
    // The codec has closed the connection; it may be destroyed from within.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Process-wide trace switch, set from engine_debug_ipc at every rebind of
  // the adaptor.
  static bool trace;

  // Starts receiving at once. Every log line of the client begins with `name`.
  client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name);
  ~client_ipc_t() override;

  client_ipc_t(const client_ipc_t&) = delete;
  client_ipc_t& operator=(const client_ipc_t&) = delete;

  const std::string& name() const { return name_; }

  // Queued; nothing goes out once the connection has failed.
  void send_scan_file_result(std::uint32_t serial, zt::ScanReport report);
  void send_scan_file_info(std::uint32_t serial, ::ql::ScanFileInfo info);
  void send_scan_boot_result(std::uint32_t serial, zt::ScanReport report);
  void send_info_notification(zt::QLAppInfo info);

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void send(const ::ql::ServerMessage& message);

  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
  std::string name_;
};

}  // namespace vx::adaptor::ql
