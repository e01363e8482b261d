#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/channel.hpp"
#include "ssh/channel_params.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/subchannel_impl.hpp"

namespace zt::ssh::connection {

// One channel: its streams, both flow-control windows and its channel
// requests. It writes no wire messages itself but hands them to its sender
// (the channel's entry in the connection's channel map), which in turn hands
// it the messages received for it.
class channel_impl_t final : public channel_t,
                             private subchannel_impl_t::delegate_t,
                             public util::shared_this_t<channel_impl_t> {
public:
  // Puts the channel's messages on the wire.
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // Type 0 is normal data, anything else extended data of that type.
    virtual void send_data(std::string data, std::uint32_t type) = 0;
    virtual void send_request(const std::string& type, bool want_reply, const std::string& data) = 0;
    virtual void send_request_reply(bool success) = 0;
    virtual void send_eof() = 0;
    virtual void send_window_adjust(std::uint32_t bytes) = 0;
    // The user let go of the channel.
    virtual void close() = 0;
  };

  // The ids name the channel in its log lines, "Channel (" local ", " remote ")".
  channel_impl_t(boost::asio::io_context& io_context, delegate_t* sender, const channel_params_t& local,
                 const channel_params_t& remote, std::uint32_t local_id, std::uint32_t remote_id);
  // Closes the channel unless it has finished; pending operations are dropped uncalled.
  ~channel_impl_t() override;

  // subchannel_t, on the normal data
  executor_type get_executor() override { return normal_.get_executor(); }
  void async_read_some(void* data, std::size_t size, handler_t handler) override;
  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override;
  std::size_t available() const override { return normal_.buffered(); }

  // channel_t
  std::uint32_t local_window_size() const override { return local_initial_window_; }
  std::uint32_t receive_credit() const override;
  std::size_t receive_buffer_capacity() const override;
  void keep_window_by_hand() override { by_hand_ = true; }
  void open_window(std::uint32_t bytes) override;
  void open_subchannel(std::uint32_t type) override;
  void close_subchannel(std::uint32_t type) override;
  subchannel_t* subchannel(std::uint32_t type) override;
  void send_request(const std::string& type, const std::string& data, std::function<void(bool)> reply) override;
  void set_delegate(channel_t::delegate_t* delegate) override { request_delegate_ = delegate; }

  // Messages for this channel, from the channel map. Completions they cause
  // are called at once; the channel may be gone when these return.
  // Data beyond the window or the maximum packet throws a protocol error.
  void received_data(const char* data, std::size_t size, std::uint32_t type);
  void received_eof();
  // A window that would pass 2^32 - 1 throws a protocol error.
  void remote_window_grown(std::uint32_t bytes);
  void request_received(std::string_view type, bool want_reply, const char* data, std::size_t size);
  // A reply nobody waits for throws a protocol error.
  void request_reply(bool success);
  // The channel is over: streams end with the error, nothing is sent any more.
  void finish(const boost::system::error_code& error);

  bool finished() const noexcept { return static_cast<bool>(end_error_); }
  std::uint32_t local_window() const noexcept { return local_window_; }
  std::uint32_t remote_window() const noexcept { return remote_window_; }

private:
  // An extended-data stream of the channel.
  class subchannel_entry_t final : public subchannel_impl_t::delegate_t {
  public:
    subchannel_entry_t(boost::asio::io_context& io_context, channel_impl_t* channel, std::uint32_t type)
        : channel_(channel), stream_(io_context, this), type_(type) {}
    void on_consumed(std::size_t count) override { channel_->on_consumed(count); }
    void on_dropped(std::size_t count) override { channel_->on_dropped(count); }
    std::size_t window_left() const override { return channel_->local_window_; }
    std::size_t send_some(const std::vector<boost::asio::const_buffer>& buffers) override {
      return channel_->send_typed(buffers, type_);
    }
    subchannel_impl_t& stream() noexcept { return stream_; }

  private:
    channel_impl_t* channel_;
    subchannel_impl_t stream_;
    std::uint32_t type_;
  };

  using completions_t = subchannel_impl_t::completions_t;

  // subchannel_impl_t::delegate_t, for the normal data
  void on_consumed(std::size_t count) override;
  void on_dropped(std::size_t count) override;
  std::size_t window_left() const override { return local_window_; }
  std::size_t send_some(const std::vector<boost::asio::const_buffer>& buffers) override {
    return send_typed(buffers, 0);
  }

  std::size_t send_typed(const std::vector<boost::asio::const_buffer>& buffers, std::uint32_t type);
  // Calls the completions in order while the channel lives.
  void complete(completions_t& completions);
  template <class... Parts>
  void log_line(int verbosity, const Parts&... parts) const;

  boost::asio::io_context& io_context_;
  delegate_t* sender_;
  channel_t::delegate_t* request_delegate_ = nullptr;
  std::uint32_t local_window_;
  std::uint32_t local_max_packet_;
  std::uint32_t remote_window_;
  std::uint32_t remote_max_packet_;
  std::uint32_t local_initial_window_;
  std::uint32_t consumed_ = 0;
  // The user opens the window itself (keep_window_by_hand), but for bytes
  // dropped unread, which nothing holds: those count here until they are
  // half the initial window, and go back to the peer then.
  bool by_hand_ = false;
  std::uint32_t dropped_ = 0;
  // What an idle channel holds is what most channels of a node hold: its
  // log prefix is made when a line is written, and the replies and their
  // flag take memory only once there are some.
  std::uint32_t local_id_;
  std::uint32_t remote_id_;
  subchannel_impl_t normal_;
  std::map<std::uint32_t, std::unique_ptr<subchannel_entry_t>> extended_;
  std::list<std::function<void(bool)>> request_replies_;
  boost::system::error_code end_error_;
  // Made with the first reply function handed to the request delegate, and
  // cleared when the channel finishes or goes: those functions do nothing
  // from then on.
  std::shared_ptr<bool> replies_alive_;
};

}  // namespace zt::ssh::connection
