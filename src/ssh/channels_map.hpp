#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/channel_impl.hpp"
#include "ssh/channel_params.hpp"
#include "ssh/local_id.hpp"

namespace zt::ssh::connection {

// The open channels of one connection by local id: routes the received
// channel messages (93 to 100) to their channels, runs the exchange of
// SSH_MSG_CHANNEL_CLOSE in both directions and fails every channel when the
// connection ends.
class channels_map_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    virtual void send_packet(std::string payload) = 0;
  };

  channels_map_t(boost::asio::io_context& io_context, delegate_t* delegate)
      : io_context_(io_context), delegate_(delegate) {}
  ~channels_map_t();
  channels_map_t(const channels_map_t&) = delete;
  channels_map_t& operator=(const channels_map_t&) = delete;

  // The entry and its channel, for an open that has completed.
  std::unique_ptr<channel_impl_t> add_channel(util::local_id_t&& local_id, std::uint32_t remote_id,
                                              const channel_params_t& local, const channel_params_t& remote);

  // Each takes the payload after the message number; protocol violations throw.
  void handle_window_adjust(const char* data, std::size_t size);
  void handle_data(const char* data, std::size_t size);
  void handle_extended_data(const char* data, std::size_t size);
  void handle_eof(const char* data, std::size_t size);
  void handle_close(const char* data, std::size_t size);
  void handle_request(const char* data, std::size_t size);
  void handle_success(const char* data, std::size_t size);
  void handle_failure(const char* data, std::size_t size);

  // Finishes every channel with the error and forgets them all; nothing is
  // sent through the map afterwards.
  void fail_all(const boost::system::error_code& error);
  // Nothing is sent through the map any more; the channels stay as they
  // are until their users close them, or the map goes.
  void detach() noexcept { delegate_ = nullptr; }

  std::size_t size() const noexcept { return channels_.size(); }
  bool contains(std::uint32_t local_id) const { return channels_.count(local_id) != 0; }

private:
  // One channel's entry and its sender.
  class open_channel_t final : public channel_impl_t::delegate_t {
  public:
    open_channel_t(util::local_id_t&& local_id, std::uint32_t remote_id, channels_map_t* map)
        : local_id_(std::move(local_id)), remote_id_(remote_id), map_(map) {}

    void send_data(std::string data, std::uint32_t type) override;
    void send_request(const std::string& type, bool want_reply, const std::string& data) override;
    void send_request_reply(bool success) override;
    void send_eof() override;
    void send_window_adjust(std::uint32_t bytes) override;
    void close() override;

    std::uint32_t local_id() const noexcept { return local_id_.value(); }
    std::uint32_t remote_id() const noexcept { return remote_id_; }
    // Null once the user has closed the channel.
    channel_impl_t* channel() const noexcept { return channel_; }
    void set_channel(channel_impl_t* channel) noexcept { channel_ = channel; }

    template <class... Parts>
    void log_line(int verbosity, const Parts&... parts) const;

  private:
    util::local_id_t local_id_;
    std::uint32_t remote_id_;
    channels_map_t* map_;
    channel_impl_t* channel_ = nullptr;
  };

  // The entry of a message's recipient; every message but CLOSE logs a miss.
  open_channel_t& find(std::uint32_t local_id, bool log_miss = true);
  // The channel of the recipient, or null (logged) while the entry waits for the peer's CLOSE.
  channel_impl_t* route(std::uint32_t local_id);
  void send_close(std::uint32_t remote_id);
  void send(std::string payload);

  boost::asio::io_context& io_context_;
  delegate_t* delegate_;
  std::map<std::uint32_t, std::unique_ptr<open_channel_t>> channels_;
};

}  // namespace zt::ssh::connection
