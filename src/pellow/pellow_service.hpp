#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "pellow/pellow.hpp"
#include "util/local_service_link.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"

namespace vx::service {

// Owns the daemon's Pellow client and gives it its links: for each link it
// asks OrsaD where Pellow listens and connects there, so a new path takes
// effect at the next link. It has no settings of its own.
class pellow_t : public vx::util::service_t, public vx::pellow::pellow_t::link_provider_t {
public:
  // Each link holds at most `send_queue_limit` bytes waiting to be written.
  pellow_t(boost::asio::io_context& io, vx::util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_period = vx::pellow::pellow_t::default_idle_period,
           std::size_t send_queue_limit = vx::pellow::max_pellow_send_queue);
  ~pellow_t() override;

  vx::pellow::pellow_t& client() { return *client_; }

  // Every failure reaches the callback, later, from the event loop; none
  // leaves through OrsaD's link. The connect does not block the loop.
  void get_pellow_link(callback_t callback) override;

private:
  // Before the client, which goes first and drops its link with it.
  vx::util::local_service_link_t link_;
  std::unique_ptr<vx::pellow::pellow_t> client_;
};

}  // namespace vx::service
