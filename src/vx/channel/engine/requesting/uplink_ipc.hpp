#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "io/ipc_link.hpp"
#include "io/message_stream.hpp"
#include "remote_engine/ipc.hpp"
#include "vx/channel/engine/protocol.pb.h"

namespace vx::channel::engine {

// The requesting node's codec of the ENGINE channel: the engine sessions'
// envelopes, the aux sessions' messages and the subscription go out as
// ClientMessages; received UplinkMessages go to the engine side or to the
// owner. Any bad frame, and any exception a handler raises, ends the channel:
// the link goes first, then the owner hears of it once and may destroy the
// codec.
class uplink_ipc_t : public remote_engine::ipc_t, public io::ipc_link_t::delegate_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t();
    virtual void on_aux_alarm(std::string id, Alarm alarm) = 0;
    virtual void on_info(Info info) = 0;
    virtual void on_error(std::exception_ptr error) = 0;
  };

  // Process-wide trace switch, set from engine_debug_ipc at every reload of
  // the ENGINE service.
  static bool trace;

  // Starts receiving at once.
  uplink_ipc_t(remote_engine::ipc_t::delegate_t& engine, delegate_t& owner,
               std::unique_ptr<io::message_stream_t> stream);
  ~uplink_ipc_t() override;

  // The requesting side counts nothing: `account` is not used.
  void send(zt::ShellToEngine envelope, const account_t& account) override;
  void send_aux_start_session(const std::string& id, StartSession start);
  // `written` runs once the frame is on the channel, never after a failure.
  void send_aux_data(const std::string& id, Data data, std::function<void()> written);
  void send_aux_alarm(const std::string& id, Alarm alarm);
  void send_subscribe();
  void send_unsubscribe();

  void on_message(const void* data, std::uint32_t size) override;
  void on_error(std::exception_ptr error) override;

private:
  void dispatch(UplinkMessage& message);
  void send_message(const ClientMessage& message, std::function<void()> written = {});

  delegate_t& owner_;
  std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace vx::channel::engine
