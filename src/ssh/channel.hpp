#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

#include "ssh/subchannel.hpp"

namespace zt::ssh::connection {

// A channel as its user sees it (RFC 4254 section 5). The subchannel
// operations work on the normal data; destroying the object closes the
// channel.
class channel_t : public subchannel_t {
public:
  // Receives the peer's channel requests.
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // The reply is empty when the peer wants none.
    virtual void on_request(const std::string& type, const char* data, std::size_t size,
                            std::function<void(bool success)> reply) = 0;
    virtual void on_finished(const boost::system::error_code& error) = 0;
  };

  // The initial local window.
  virtual std::uint32_t local_window_size() const = 0;
  // What the peer may make the channel hold now: the bytes it sent that no
  // stream has read yet, and the window it has left (RFC 4254 section 5.2).
  virtual std::uint32_t receive_credit() const = 0;
  // What the buffers of received bytes take, read or not: at times more
  // than the unread bytes in them.
  virtual std::size_t receive_buffer_capacity() const = 0;
  // From now on the peer's window grows only by open_window, no longer as
  // the streams are read: the user decides how much more the peer may send,
  // as it makes room for it.
  virtual void keep_window_by_hand() = 0;
  // Lets the peer send `bytes` more (SSH_MSG_CHANNEL_WINDOW_ADJUST); at most
  // up to a window of 2^32 - 1.
  virtual void open_window(std::uint32_t bytes) = 0;
  // Nothing changes for a type that is open already; on a finished channel
  // the new stream is finished at once.
  virtual void open_subchannel(std::uint32_t type) = 0;
  // Pending operations of the stream are dropped uncalled.
  virtual void close_subchannel(std::uint32_t type) = 0;
  // Null for a type that is not open (or once the channel has finished).
  virtual subchannel_t* subchannel(std::uint32_t type) = 0;
  // The reply may be empty: then the peer is asked for none.
  virtual void send_request(const std::string& type, const std::string& data, std::function<void(bool)> reply) = 0;
  virtual void set_delegate(delegate_t* delegate) = 0;
};

}  // namespace zt::ssh::connection
