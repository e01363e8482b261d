#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "io/ipc_link.hpp"
#include "url_channel.pb.h"

namespace vx::io {
class message_stream_t;
}

namespace vx::channel::url {

// The requesting node's side of the URL channel: sends checks, and hands each
// answer to the owner. A message that does not parse or carries nothing is a
// failure of the whole channel.
class uplink_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_error_received(Error error) = 0;
    virtual void on_url_result(UrlResult result) = 0;
    // The channel failed; the codec has dropped it and may be destroyed from
    // within this call.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once.
  uplink_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream);
  ~uplink_ipc_t() override;

  uplink_ipc_t(const uplink_ipc_t&) = delete;
  uplink_ipc_t& operator=(const uplink_ipc_t&) = delete;

  void send_check_url(CheckUrl check);
  // A check in wire form, to be sent later as it is.
  static io::serialized_message_t check_url_message(CheckUrl check);
  // `on_sent` runs once the link has taken the frame; never after this codec
  // has gone.
  void send(io::serialized_message_t message, std::function<void()> on_sent = {});

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::channel::url
