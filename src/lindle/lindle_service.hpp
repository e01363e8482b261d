#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "lindle/lindle.hpp"
#include "util/local_service_link.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"

namespace vx::service {

// Owns the node's Lindle client and gives it its connections: OrsaD says
// where Lindle listens, and the connection is made there. Needs no
// configuration of its own.
class lindle_t : public util::service_t, public vx::lindle::lindle_t::link_provider_t {
public:
  lindle_t(boost::asio::io_context& io, util::orsad_t& orsad,
           std::chrono::steady_clock::duration idle_timeout = vx::lindle::lindle_t::default_idle_timeout,
           std::chrono::steady_clock::duration check_deadline = vx::lindle::lindle_t::default_check_deadline,
           std::size_t send_queue_limit = vx::lindle::max_lindle_send_queue,
           const vx::lindle::adaptive_window_limits_t& window = vx::lindle::lindle_window);
  ~lindle_t() override;

  vx::lindle::lindle_t& client() { return client_; }

  // vx::lindle::lindle_t::link_provider_t: asks OrsaD for the path, then
  // connects there without blocking the loop. Every failure reaches the
  // callback later, from the event loop: a path that does not fit a local
  // socket address with ENAMETOOLONG, a failed connect with "Cannot connect
  // to " and the path. The connection holds its send-queue limit, and so do
  // the checks that wait for it.
  void get_lindle_link(callback_t callback) override;

private:
  // Before the client, which goes first and closes its connection with it.
  util::local_service_link_t link_;
  vx::lindle::lindle_t client_;
};

}  // namespace vx::service
