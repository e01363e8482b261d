#pragma once

#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "lindle_client_ipc.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::lindle {

// The client side of the Lindle protocol over one connection: sends checks,
// and hands each response that carries a serial and a result to the owner.
// Any response it cannot use is a failure of the whole connection.
class ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // May throw: the codec then fails as for a bad message.
    virtual void on_result(std::uint32_t serial, lq::UrlResult result) = 0;
    // The connection failed; the codec has dropped it and may be destroyed
    // from within this call.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once.
  ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream);
  ~ipc_t() override;

  ipc_t(const ipc_t&) = delete;
  ipc_t& operator=(const ipc_t&) = delete;

  // The addresses are sent even when there are none. `on_sent` runs once the
  // check is written and goes, unrun, when it is dropped unwritten.
  void send_check_url(std::uint32_t serial, const std::string& url, const zt::IPAddressList& addresses,
                      std::function<void()> on_sent = {});
  // The same check in wire form, to be sent later as it is.
  static io::serialized_message_t check_url_message(std::uint32_t serial, const std::string& url,
                                                    const zt::IPAddressList& addresses);
  // The bytes check_url_message() gives for the same check, without building it.
  static std::size_t check_url_size(const std::string& url, const zt::IPAddressList& addresses);
  void send(io::serialized_message_t message, std::function<void()> on_sent = {});

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::lindle
