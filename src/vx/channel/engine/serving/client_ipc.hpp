#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "remote_engine.pb.h"
#include "vx/channel/engine/protocol.pb.h"

namespace vx::channel::engine {

// The codec of one peer's ENGINE channel on the serving node: every received
// ClientMessage becomes one call of its delegate, and the senders queue
// UplinkMessages. Any bad frame, and any exception a delegate operation
// raises, ends the channel: the link goes first, then the delegate hears of
// it once and may destroy the codec.
class client_ipc_t : public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_start_session(std::uint32_t session_id, zt::StartSession start) = 0;
    virtual void on_call_received(std::uint32_t session_id, zt::Call call) = 0;
    virtual void on_callback_result(std::uint32_t session_id, zt::CallbackResult result) = 0;
    virtual void on_update_session(std::uint32_t session_id, zt::UpdateSession update) = 0;
    virtual void on_alarm(std::uint32_t session_id, zt::Alarm alarm) = 0;
    virtual void on_aux_start(std::string id, StartSession start) = 0;
    virtual void on_aux_data(std::string id, Data data) = 0;
    virtual void on_aux_alarm(std::string id, Alarm alarm) = 0;
    virtual void on_subscribe() = 0;
    virtual void on_unsubscribe() = 0;
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Process-wide trace switch, set from engine_debug_ipc at every reload of
  // the ENGINE service.
  static bool trace;

  // Starts receiving at once. The name starts every trace line.
  client_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);
  ~client_ipc_t() override;

  client_ipc_t(const client_ipc_t&) = delete;
  client_ipc_t& operator=(const client_ipc_t&) = delete;

  const std::string& name() const { return name_; }

  // Each queues one message in call order; a write failure comes later as
  // the channel's failure.
  void send_callback(std::uint32_t session_id, zt::Callback&& callback);
  void send_call_result(std::uint32_t session_id, zt::CallResult&& result);
  void send_call_result_part(std::uint32_t session_id, zt::CallResultPart&& part);
  void send_scan_info(std::uint32_t session_id, zt::ScanFileInfo&& info);
  void send_alarm(std::uint32_t session_id, zt::Alarm&& alarm);
  void send_aux_alarm(const std::string& id, Alarm&& alarm);
  void send_info(Info&& info);

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void dispatch(ClientMessage& message);
  void send_engine(zt::EngineToShell& envelope, std::uint32_t session_id);
  void send_message(const UplinkMessage& message);

  delegate_t& delegate_;
  std::unique_ptr<io::ipc_link_t> link_;
  std::string name_;
};

}  // namespace vx::channel::engine
