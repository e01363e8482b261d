#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "vx/channel/file/protocol.pb.h"

namespace vx::channel::file {

// The requesting side's codec of the FILE channel to the uplink: sends
// ASSIST, FILE and CANCEL, takes ANSWER and GET_FILE. Anything else, and any
// failure of a handler, fails the channel through on_error.
class uplink_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_answer_received(Answer answer) = 0;
    virtual void on_get_file_received(GetFile get_file) = 0;
    // The channel has failed and is closed; the codec may be destroyed here.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Protocol traces of the requesting side, at Debug; the file service sets
  // it from the configuration together with the serving side's.
  static bool trace;

  // Starts receiving at once.
  uplink_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream);
  ~uplink_ipc_t() override;

  uplink_ipc_t(const uplink_ipc_t&) = delete;
  uplink_ipc_t& operator=(const uplink_ipc_t&) = delete;

  // Queued; nothing is sent once the channel has failed.
  void send_assist(const Assist& assist);
  void send_file(const File& file);
  void send_cancel(const Cancel& cancel);

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void send(const Post& post);

  delegate_t& delegate_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::channel::file
