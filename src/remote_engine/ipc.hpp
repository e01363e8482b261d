#pragma once

#include <cstdint>
#include <memory>

#include "remote_engine.pb.h"
#include "io/send_account.hpp"

namespace vx::remote_engine {

// The half of an engine link's codec that does not depend on the link: it
// wraps every outgoing payload in a ShellToEngine and hands it to the link's
// own send, and dispatches every received EngineToShell by kind. The Quillon
// client's codec and the ENGINE channel's requesting codec derive from it.
class ipc_t {
public:
  // The shell side that keeps the sessions. Every payload is the received
  // one, moved out of its envelope.
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_callback_received(std::uint32_t session_id, zt::Callback callback) = 0;
    virtual void on_call_result(std::uint32_t session_id, zt::CallResult result) = 0;
    virtual void on_call_result_part(std::uint32_t session_id, zt::CallResultPart part) = 0;
    virtual void on_info(std::uint32_t session_id, zt::ScanFileInfo info) = 0;
    virtual void on_alarm(std::uint32_t session_id, zt::Alarm alarm) = 0;
  };

  explicit ipc_t(delegate_t& delegate);
  virtual ~ipc_t();

  ipc_t(const ipc_t&) = delete;
  ipc_t& operator=(const ipc_t&) = delete;

  using account_t = std::shared_ptr<io::send_account_t>;

  // Serialises, traces and queues one envelope on the derived codec's link.
  // A write failure shows later as the link's failure. A codec that queues
  // counts the envelope's bytes on `account` (when there is one) until they
  // are written or dropped.
  virtual void send(zt::ShellToEngine envelope, const account_t& account) = 0;

  // The member is set even for an empty payload: an empty alarm closes.
  void start_session(std::uint32_t session_id, zt::StartSession payload, const account_t& account = nullptr);
  void call(std::uint32_t session_id, zt::Call payload, const account_t& account = nullptr);
  void callback_result(std::uint32_t session_id, zt::CallbackResult payload, const account_t& account = nullptr);
  void update_session(std::uint32_t session_id, zt::UpdateSession payload, const account_t& account = nullptr);
  void alarm(std::uint32_t session_id, zt::Alarm payload, const account_t& account = nullptr);

  // For every envelope the derived codec has received, parsed whole and
  // traced. Throws "Unexpected message" for an envelope without a kind, and
  // lets every exception of the delegate through: the derived codec treats
  // either as the failure of its link.
  void on_engine_message(zt::EngineToShell& envelope);

private:
  delegate_t& delegate_;
};

}  // namespace vx::remote_engine
