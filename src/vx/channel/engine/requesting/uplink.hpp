#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cf/log_throttle.hpp"
#include "remote_engine/engine.hpp"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/channel_source.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/engine/protocol.pb.h"
#include "vx/channel/engine/requesting/scan_turns.hpp"
#include "vx/channel/engine/requesting/uplink_ipc.hpp"

namespace vx::channel::engine {

// The requesting end of the ENGINE channel: an engine whose sessions run on
// the uplink node's scan engine, plus the aux sessions that stream local
// files into sparse copies there and the one subscription to the uplink's
// engine information. The channel comes from the provider when work needs it;
// a new channel gets every aux session and the subscription again before the
// engine traffic, and the loss of the channel (or a new provider) fails
// everything that was in progress. Nothing is retried on its own.
class uplink_t : public remote_engine::engine_t, public uplink_ipc_t::delegate_t {
public:
  using data_callback_t = std::function<void(std::exception_ptr)>;
  using failure_callback_t = std::function<void(std::exception_ptr)>;
  using info_callback_t = std::function<void(Info)>;

  struct data_entry_t {
    // Emptied when the frame is handed to the channel.
    Data data;
    data_callback_t callback;
  };

  struct session_entry_t {
    explicit session_entry_t(std::uint64_t size) : file_size(size) {}
    ~session_entry_t() { *gone = true; }
    session_entry_t(const session_entry_t&) = delete;
    session_entry_t& operator=(const session_entry_t&) = delete;

    // Set when the session fails or goes; write completions hold a share.
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    std::uint64_t file_size;
    // Never cleared once set.
    std::exception_ptr error;
    // Handed in and not yet written, oldest first.
    std::deque<data_entry_t> queue;
    // Told once when the session fails, after the callbacks of its queue.
    failure_callback_t on_failure;
  };

  // Valid from take_scan_turn to end_scan_turn.
  using scan_turn_handle_t = scan_turns_t::handle_t;
  using scan_owner_t = scan_turns_t::owner_t;

  using session_map_t = std::map<std::string, session_entry_t>;
  // Valid from open_aux_session to close_aux_session, failed or not; ->first
  // is the aux id.
  using aux_session_t = session_map_t::iterator;

  explicit uplink_t(boost::asio::io_context& io, const scan_turns_t::limits_t& turn_limits = {});
  // Pending callbacks of every kind are dropped uncalled.
  ~uplink_t() override;

  // An empty provider means no uplink. Drops the channel and fails every
  // session in progress with "Canceled".
  void set_provider(std::unique_ptr<channel_provider_t> provider);

  // `on_failure` hears of the session's failure however it comes (the
  // uplink drops the session, the channel goes), also once every Data was
  // written: what the uplink got of the file may be gone with it. It runs
  // once, never from within this call, and not once the session is closed.
  aux_session_t open_aux_session(std::uint64_t file_size, failure_callback_t on_failure = nullptr);
  // The callback runs once: after the frame was written, or with the
  // session's error; never from within, and not once the session is closed.
  void send_data(aux_session_t session, Data data, data_callback_t callback);
  void close_aux_session(aux_session_t session);

  // A remote scan holds an engine session and an aux session on the uplink
  // from its turn's start to its end; at most max_link_scans run at once so
  // that the serving side's bounds on a link are not met by a burst of
  // honest scans. The turn runs at once when there is room (running()
  // tells); otherwise `admitted` runs later, posted, when the rotation over
  // the local clients with waiting scans comes to `owner`. Throws
  // scan_refused_t when the owner or the node has as many scans waiting as
  // it may.
  scan_turn_handle_t take_scan_turn(scan_owner_t owner, std::function<void()> admitted);
  static bool running(scan_turn_handle_t turn) { return turn->running; }
  // Ends a running or waiting turn; the next waiting one may start.
  void end_scan_turn(scan_turn_handle_t turn);
  std::size_t running_scans() const { return turns_.running(); }
  std::size_t waiting_scans() const { return turns_.waiting(); }

  // One subscriber; a new one replaces the old.
  void subscribe(info_callback_t callback);
  void unsubscribe();

  // The engine base's request for a channel; a second request replaces the
  // first, which is then never answered.
  void get_ipc(ipc_handler_t handler) override;

  const session_map_t& aux_sessions() const { return sessions_; }
  bool has_channel() const { return ipc_ != nullptr; }

  // uplink_ipc_t::delegate_t
  void on_aux_alarm(std::string id, Alarm alarm) override;
  void on_info(Info info) override;
  void on_error(std::exception_ptr error) override;
  using remote_engine::engine_t::on_info;

protected:
  void on_active() override {}
  void on_idle() override {}

private:
  void obtain_ipc();
  void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
  void send_data_entry(aux_session_t session, data_entry_t& entry);
  void fail_all(std::exception_ptr error);
  void fail_aux_session(aux_session_t session, std::exception_ptr error);
  void admit_waiting_scans();

  channel_source_t source_;
  ipc_handler_t ipc_request_;
  std::unique_ptr<uplink_ipc_t> ipc_;
  session_map_t sessions_;
  std::uint64_t next_aux_id_ = 0;
  info_callback_t info_subscriber_;
  scan_turns_t turns_;
  bool admission_posted_ = false;
  // One per bound: a client's waiting scans, the node's.
  std::array<util::log_throttle_t, 2> refusal_logs_;
};

}  // namespace vx::channel::engine
