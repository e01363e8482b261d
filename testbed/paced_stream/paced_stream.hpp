#pragma once

#include <chrono>
#include <list>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "io/callback_wrapper.hpp"
#include "io/message_stream.hpp"

namespace vx::testbed {

// A stand-in slower than the daemon's writes: each receive starts only after
// a pause, so that what the daemon sends piles up in the socket and in its
// queue.
class paced_stream_t : public io::message_stream_t, private util::callback_wrapper_t {
public:
  paced_stream_t(std::unique_ptr<io::message_stream_t> inner, std::chrono::milliseconds pause)
      : inner_(std::move(inner)), pause_(pause), timer_(inner_->get_executor())
  {
  }

  void receive(receive_handler_t handler) override
  {
    timer_.expires_after(pause_);
    timer_.async_wait(wrap([this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
      if (!ec) inner_->receive(std::move(handler));
    }));
  }
  void send(std::list<boost::asio::const_buffer> buffers, send_handler_t handler) override
  {
    inner_->send(std::move(buffers), std::move(handler));
  }
  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
  std::unique_ptr<io::message_stream_t> inner_;
  std::chrono::milliseconds pause_;
  boost::asio::steady_timer timer_;
};

}  // namespace vx::testbed
