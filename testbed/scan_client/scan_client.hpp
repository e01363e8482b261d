#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "io/ipc_link.hpp"
#include "ql_client_ipc.pb.h"

namespace vx::testbed {

// One connection of a local scan-engine client: numbers its requests, sends
// them at once and hands each answer to its callback, in whatever order
// they come. Progress notes and information notifications go to their own
// callbacks.
class scan_client_t : public io::ipc_link_t::delegate_t {
public:
  using callback_t = std::function<void(const zt::ScanReport& report)>;

  // Connects at once; throws when nobody listens at the path.
  scan_client_t(boost::asio::io_context& io, const std::string& socket_path);
  ~scan_client_t() override;

  scan_client_t(const scan_client_t&) = delete;
  scan_client_t& operator=(const scan_client_t&) = delete;

  // Returns the serial used.
  std::uint32_t scan(::ql::ScanFileRequest request, std::optional<::ql::Priority> priority, callback_t callback);
  std::uint32_t scan(const std::string& path, bool cure, callback_t callback);
  std::uint32_t scan_boot(const std::string& path, callback_t callback);
  void subscribe_info();
  void unsubscribe_info();
  // A whole message as given, for requests the daemon must refuse.
  void send_raw(const std::string& bytes);

  std::size_t pending() const { return pending_.size(); }
  bool open() const { return link_ != nullptr; }
  // Why the connection ended; empty while it is open. Pending requests are
  // dropped then.
  const std::string& ended() const { return ended_; }
  std::function<void(const std::string& why)> on_end;
  std::function<void(std::uint32_t serial, const ::ql::ScanFileInfo& info)> on_scan_info;
  std::function<void(const zt::QLAppInfo& info)> on_info;

  void close();

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  std::uint32_t send_request(::ql::ClientMessage& message, callback_t callback);
  void end(const std::string& why);

  std::unique_ptr<io::ipc_link_t> link_;
  std::multimap<std::uint32_t, callback_t> pending_;
  std::uint32_t serial_ = 0;
  std::string ended_;
};

// One line for a report: "clean", "infected NAME", with ", cured",
// ", cured by deletion", ", renamed to PATH" as they apply, or "error N".
std::string describe(const zt::ScanReport& report);

}  // namespace vx::testbed
