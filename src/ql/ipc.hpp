#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "remote_engine/ipc.hpp"

namespace vx::ql {

// The codec of the daemon's connection to Quillon: every shell message goes
// out wrapped in a REMOTE_SHELL_MESSAGE, and only REMOTE_ENGINE_MESSAGEs are
// accepted back. Any bad frame, and any error the session machinery raises
// for one, ends the connection; nothing is answered to Quillon.
class ipc_t : public remote_engine::ipc_t, public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    // The connection has failed and the link is gone; the owner destroys the
    // codec here.
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Process-wide trace switch, set from engine_debug_ipc at every reload.
  static bool trace;

  // Starts receiving at once.
  ipc_t(remote_engine::ipc_t::delegate_t& engine, delegate_t& owner, std::unique_ptr<io::message_stream_t> stream);
  ~ipc_t() override;

  // Counts the frame, and its cost in the queue, on `account` until it is
  // written or the link drops it.
  void send(zt::ShellToEngine envelope, const account_t& account) override;

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void handle(const void* data, std::uint32_t size);

  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::ql
