#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/subchannel.hpp"

namespace zt::ssh::connection {

// One stream of a channel: received bytes wait in a buffer or go straight
// into a pending read; writes go out through the delegate as far as the
// peer's window allows.
class subchannel_impl_t final : public subchannel_t {
public:
  class delegate_t {
  public:
    virtual ~delegate_t() = default;
    // Bytes were handed to a reader.
    virtual void on_consumed(std::size_t count) = 0;
    // Bytes were dropped unread (the stream's reading had ended).
    virtual void on_dropped(std::size_t count) = 0;
    // What the peer may still send: unread bytes are kept in a buffer no
    // larger than what it may send in all.
    virtual std::size_t window_left() const = 0;
    // Sends what the window allows now, as one message; 0 when nothing could go.
    virtual std::size_t send_some(const std::vector<boost::asio::const_buffer>& buffers) = 0;
  };

  // A completion taken out of the stream, to be called by the channel once
  // it no longer touches itself.
  struct completion_t {
    handler_t handler;
    boost::system::error_code error;
    std::size_t count = 0;
  };
  // A channel's streams complete a read and a write at most: no allocation
  // when the connection ends with many channels.
  using completions_t = boost::container::small_vector<completion_t, 2>;

  subchannel_impl_t(boost::asio::io_context& io_context, delegate_t* delegate)
      : io_context_(io_context), delegate_(delegate) {}
  subchannel_impl_t(const subchannel_impl_t&) = delete;
  subchannel_impl_t& operator=(const subchannel_impl_t&) = delete;

  executor_type get_executor() override { return io_context_.get_executor(); }
  void async_read_some(void* data, std::size_t size, handler_t handler) override;
  void async_write_some(const std::vector<boost::asio::const_buffer>& buffers, handler_t handler) override;
  std::size_t available() const override { return buffered(); }

  // Received bytes. A read they complete is handed back, not called.
  completion_t deliver(const char* data, std::size_t size);
  // The peer's EOF: the read side ends (a second EOF is a protocol error).
  completion_t end_of_data();
  // The channel is over: both sides end with the error. The pending read
  // and write are appended to `out`.
  void finish(const boost::system::error_code& error, completions_t& out);
  // The window grew: the pending write, if it could now be sent, is handed back.
  completion_t retry_write();

  bool read_ended() const noexcept { return static_cast<bool>(read_end_); }
  std::size_t buffered() const noexcept { return tail_ - head_; }
  // What the buffer of unread bytes takes, read or not.
  std::size_t buffer_capacity() const noexcept { return capacity_; }

private:
  void post(handler_t handler, boost::system::error_code error, std::size_t count);
  std::size_t take_buffered(char* data, std::size_t size);
  // Keeps received bytes that no read takes.
  void keep(const char* data, std::size_t size);

  boost::asio::io_context& io_context_;
  delegate_t* delegate_;
  boost::system::error_code read_end_;
  boost::system::error_code write_end_;
  char* read_data_ = nullptr;
  std::size_t read_size_ = 0;
  handler_t read_handler_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  handler_t write_handler_;
  // Unread bytes are buffer_[head_, tail_); none is held while all is read.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace zt::ssh::connection
