#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "url_channel.pb.h"
#include "io/read_gate_stream.hpp"

namespace vx::io {
class message_stream_t;
}

namespace vx::channel::url {

// The serving node's side of one URL channel: hands each check to the owner
// and sends the answers. A message that does not parse or is no check ends
// the channel.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // May throw: the codec then fails as for a bad message.
    virtual void on_check_url_received(CheckUrl check) = 0;
    // The channel failed or a message was rejected; the codec has closed the
    // channel and may be destroyed from within this call.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Starts receiving at once. Every log line of the channel begins with `name`.
  client_ipc_t(delegate_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name);
  ~client_ipc_t() override;

  client_ipc_t(const client_ipc_t&) = delete;
  client_ipc_t& operator=(const client_ipc_t&) = delete;

  const std::string& name() const { return name_; }

  // While held no further message is read: the peer's checks wait in the
  // channel, and the channel's window stops the peer.
  void hold_reading();
  void resume_reading();
  // A check held for later counts with its channel while held.
  void keep_received(std::size_t bytes);
  void let_go_received(std::size_t bytes);
  // The channel has ended, though reading is held: what it sent has no one
  // to answer.
  bool ended() const;

  void send_error(Error error);
  void send_url_result(UrlResult result);

  // io::ipc_link_t::delegate_t
  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void send(const UplinkMessage& message);
  void trace(const char* direction, const google::protobuf::Message& message) const;

  delegate_t& owner_;
  // Owned by link_, and gone with it.
  io::read_gate_stream_t* gate_ = nullptr;
  std::unique_ptr<io::ipc_link_t> link_;
  std::string name_;
};

}  // namespace vx::channel::url
