#pragma once

#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "vx/channel/channel_provider.hpp"

namespace vx::channel::test {

// An uplink that cannot be reached: every request fails, in a later turn.
class unreachable_provider_t : public channel_provider_t {
public:
  explicit unreachable_provider_t(boost::asio::io_context& io) : io_(io) {}
  void get_channel(callback_t callback) override
  {
    boost::asio::post(io_, [callback = std::move(callback)] {
      callback(std::make_exception_ptr(error_t("Cannot connect to 127.0.0.1:1: Connection refused")), nullptr);
    });
  }

private:
  boost::asio::io_context& io_;
};

}  // namespace vx::channel::test
