#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "io/ipc_link.hpp"
#include "lindle_client_ipc.pb.h"

namespace vx::testbed {

struct url_check_request_t {
  std::string url;
  // Suite category numbers; empty asks for all.
  std::vector<int> categories;
  // Address texts, passed on as they are.
  std::vector<std::string> addresses;
};

// One connection of a local URL-check client: numbers its requests, sends
// them at once and hands each answer to its callback, in whatever order
// they come.
class url_check_client_t : public io::ipc_link_t::delegate_t {
public:
  using callback_t = std::function<void(const lq::UrlResult& result)>;

  // Connects at once; throws when nobody listens at the path.
  url_check_client_t(boost::asio::io_context& io, const std::string& socket_path);
  ~url_check_client_t() override;

  url_check_client_t(const url_check_client_t&) = delete;
  url_check_client_t& operator=(const url_check_client_t&) = delete;

  void check(const url_check_request_t& request, callback_t callback);
  // A whole message as given, for requests the daemon must refuse.
  void send_raw(const std::string& bytes);

  std::size_t pending() const { return pending_.size(); }
  bool open() const { return link_ != nullptr; }
  // Why the connection ended (the server closed it, or an answer made no
  // sense); empty while it is open. Pending requests are dropped then.
  const std::string& ended() const { return ended_; }
  // Called once when the connection ends.
  std::function<void(const std::string& why)> on_end;

  void close();

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void end(const std::string& why);

  std::unique_ptr<io::ipc_link_t> link_;
  std::map<std::uint32_t, callback_t> pending_;
  std::uint32_t serial_ = 0;
  std::string ended_;
};

// One line for an answer: "categories 1,13 legal URL http://..." or
// "no categories", or "error 116 (Lindle is not available)".
std::string describe(const lq::UrlResult& result);

}  // namespace vx::testbed
