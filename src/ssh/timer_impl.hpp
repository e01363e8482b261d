#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ssh/timer.hpp"

namespace zt::ssh::io {

class timer_impl_t : public timer_t {
 public:
  explicit timer_impl_t(boost::asio::io_context& io_context) : io_context_(io_context) {}
  ~timer_impl_t() override;
  timer_impl_t(const timer_impl_t&) = delete;
  timer_impl_t& operator=(const timer_impl_t&) = delete;

  void start(std::chrono::milliseconds interval, std::function<void()> handler) override;

 private:
  void cancel();

  boost::asio::io_context& io_context_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  // Shared with the wait's completion, which must not touch this object once set.
  std::shared_ptr<bool> cancelled_;
  std::function<void()> handler_;
};

}  // namespace zt::ssh::io
