#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zt::dns::client {

// A one-shot timer already waiting: fn runs `seconds` after the call (the
// sum saturates). Cancelled, or destroyed while waiting, it does nothing; a
// wait that ends with any other error throws it from the event loop. The
// waiting handler does not hold the timer, so dropping the pointer cancels.
std::shared_ptr<boost::asio::steady_timer> start_timer(boost::asio::io_context& io, unsigned long seconds,
                                                       std::function<void()> fn);

}  // namespace zt::dns::client
