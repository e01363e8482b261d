/*
 * Passes itself to the client as its link provider, so the client's requests come back through
 * get_pellow_link to link_, which is built before the client and outlives it.
 */
#include "pellow/pellow_service.hpp"

#include <utility>

#include "application.pb.h"

namespace vx::service {

pellow_t::pellow_t(boost::asio::io_context& io, vx::util::orsad_t& orsad,
                   std::chrono::steady_clock::duration idle_period, std::size_t send_queue_limit)
    : link_(io, orsad, &vx::util::orsad_t::get_pellow, send_queue_limit),
      client_(std::make_unique<vx::pellow::pellow_t>(io, zt::APP_VEXAD, *this, idle_period))
{
}

pellow_t::~pellow_t() = default;

void pellow_t::get_pellow_link(callback_t callback) { link_.get_link(std::move(callback)); }

}  // namespace vx::service
