/*
 * Passes the client's requests for a connection on to a link that asks OrsaD through get_lindle.
 */
#include "lindle/lindle_service.hpp"

#include <utility>

namespace vx::service {

// Link and client get the same send_queue_limit, so checks that waited for a connection fit its
// queue.
lindle_t::lindle_t(boost::asio::io_context& io, util::orsad_t& orsad, std::chrono::steady_clock::duration idle_timeout,
                   std::chrono::steady_clock::duration check_deadline, std::size_t send_queue_limit,
                   const vx::lindle::adaptive_window_limits_t& window)
    : link_(io, orsad, &util::orsad_t::get_lindle, send_queue_limit),
      client_(io, *this, idle_timeout, check_deadline, send_queue_limit, window)
{
}

lindle_t::~lindle_t() = default;

void lindle_t::get_lindle_link(callback_t callback) { link_.get_link(std::move(callback)); }

}  // namespace vx::service
