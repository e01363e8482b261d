#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/channel.hpp"
#include "ssh/channel_params.hpp"
#include "ssh/channels_map.hpp"
#include "ssh/local_id.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/timer.hpp"
#include "ssh/transport_layer.hpp"

namespace zt::ssh::connection {

// "ssh-connection", also the layer named in the connection's protocol errors.
extern const std::string service_name;
// The global request that probes the peer: "keep-alive@" and the extension domain.
extern const std::string keepalive_request_name;

// The "ssh-connection" service (RFC 4254) over an authenticated transport:
// opens channels for its owner, hands the peer's channel opens and global
// requests to the owner, answers global requests in the order they arrived,
// probes a silent peer, and reports the end of the connection.
class connection_t final : private transport::transport_layer_t::delegate_t,
                           private channels_map_t::delegate_t,
                           public util::shared_this_t<connection_t> {
public:
  // Reason 0 accepts the channel and returns it; any other refuses it with
  // that RFC 4254 reason and returns null. Null also once the connection is
  // gone, and when no local id is left ("resource shortage" is sent then).
  using channel_reply_t = std::function<std::unique_ptr<channel_t>(unsigned reason, std::string description,
                                                                   std::string data, channel_params_t local)>;
  // The data goes into SSH_MSG_REQUEST_SUCCESS; a second call does nothing.
  using global_reply_t = std::function<void(bool success, std::string data)>;
  // The peer's answer to a global request of ours.
  using global_request_reply_t = std::function<void(bool success, boost::asio::const_buffer data)>;
  // Reason 0 with the peer's channel-specific data (valid during the call)
  // and the channel; otherwise the peer's reason and description.
  using open_completion_t = std::function<void(unsigned reason, std::string description,
                                               boost::asio::const_buffer data, std::unique_ptr<channel_t> channel)>;

  struct open_request_t {
    std::string type;
    std::string data;  // appended to SSH_MSG_CHANNEL_OPEN as it is
    channel_params_t params;
  };

  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // The reply must be called exactly once, now or later.
    virtual void on_channel_request(const std::string& type, boost::asio::const_buffer data,
                                    channel_reply_t reply) = 0;
    // The reply must be called exactly once, now or later, also when the peer wants none.
    virtual void on_global_request(const std::string& name, boost::asio::const_buffer data,
                                   global_reply_t reply) = 0;
    virtual void on_output_drained() = 0;
    // The connection has ended; not called after the owner's own disconnect.
    virtual void on_error(const boost::system::error_code& error) = 0;
  };

  // Takes the transport over; nothing is sent before start.
  connection_t(boost::asio::io_context& io_context, std::unique_ptr<transport::transport_layer_t> transport);
  connection_t(boost::asio::io_context& io_context, std::unique_ptr<transport::transport_layer_t> transport,
               delegate_t* delegate);
  // Disconnects with reason 11 (by application) unless the connection has ended.
  ~connection_t() override;
  connection_t(const connection_t&) = delete;
  connection_t& operator=(const connection_t&) = delete;

  void start(delegate_t* delegate);
  // An interval of 0 turns keep-alive off. After `maximum` unanswered probes
  // the next expiry ends the connection with "Disconnected: connection lost".
  void set_keepalive_parameters(std::chrono::milliseconds interval, unsigned long maximum);
  // On an ended connection the completion is posted with reason 2 (connect failed).
  void open_channel(open_request_t request, open_completion_t completion);
  // Asks for a reply exactly when `reply` is not empty.
  void send_global_request(const std::string& name, boost::asio::const_buffer data, global_request_reply_t reply);
  // Ends the connection from this side: the channels finish with "Canceled",
  // the delegate hears nothing more.
  void disconnect(std::uint32_t reason, std::string text);

  // How many local channel ids may be in use at once; applies from now on.
  void set_local_id_limit(std::uint32_t limit);
  // When the connection ends, its channels are left to their users instead
  // of being finished: they send nothing any more and hear nothing, and
  // each closes when its user destroys it. For an owner that ends its own
  // channels a few at a time; the connection must then outlive them.
  void leave_channels_at_end() noexcept { leave_channels_ = true; }

  bool ended() const noexcept { return !transport_; }
  std::size_t channel_count() const noexcept { return channels_.size(); }

private:
  struct incoming_global_request_t {
    bool done = false;
    bool want_reply = false;
    bool success = false;
    std::string data;
  };

  struct pending_open_t {
    open_completion_t completion;
    util::local_id_t local_id;
    channel_params_t local;
  };

  // transport_layer_t::delegate_t
  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const zt::ssh::exception_t& error) override;
  void on_output_drained() override;

  // channels_map_t::delegate_t
  void send_packet(std::string payload) override;

  void dispatch(const char* payload, std::size_t size);
  void handle_global_request(const char* data, std::size_t size);
  void handle_request_success(const char* data, std::size_t size);
  void handle_request_failure(const char* data, std::size_t size);
  void handle_channel_open(const char* data, std::size_t size);
  void handle_open_confirmation(const char* data, std::size_t size);
  void handle_open_failure(const char* data, std::size_t size);

  std::unique_ptr<channel_t> reply_to_open(std::uint32_t peer_channel, const channel_params_t& remote,
                                           unsigned reason, const std::string& description,
                                           const std::string& data, const channel_params_t& local);
  void reply_to_global_request(incoming_global_request_t* record, bool success, std::string data);
  pending_open_t take_pending_open(std::uint32_t local_id);

  void install_keepalive_filter();
  void run_keepalive_timer();
  void on_keepalive_timer();
  // The end of the connection from below: transport failure, protocol error
  // or keep-alive loss.
  void end(const boost::system::error_code& error);
  // Finishes the channels with the error, or leaves them to their users.
  void end_channels(const boost::system::error_code& error);
  void release_transport();
  void drop_pending_state();

  boost::asio::io_context& io_context_;
  delegate_t* delegate_ = nullptr;
  std::unique_ptr<transport::transport_layer_t> transport_;
  std::deque<std::unique_ptr<incoming_global_request_t>> incoming_global_requests_;
  std::deque<global_request_reply_t> global_request_replies_;
  // Before the pending opens and the channels, whose id handles refer to it.
  util::local_id_allocator_t local_ids_;
  std::map<std::uint32_t, pending_open_t> pending_opens_;
  channels_map_t channels_;
  std::unique_ptr<io::timer_t> keepalive_timer_;
  std::chrono::milliseconds keepalive_interval_{0};
  unsigned long keepalive_maximum_ = 0;
  std::uint64_t keepalive_count_ = 0;
  bool leave_channels_ = false;
};

}  // namespace zt::ssh::connection
