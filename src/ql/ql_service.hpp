#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "ql/ql.hpp"
#include "util/local_service_link.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"
#include "vexad_config.pb.h"

namespace vx::service {

// Owns the daemon's Quillon client and gives it its connections: for each
// one it asks OrsaD where Quillon listens and connects there, so a new path
// takes effect at the next connection, which holds the send-queue limit.
// Its reload only sets the client codec's trace switch.
class ql_t : public vx::util::service_t, public vx::ql::ql_t::link_provider_t {
public:
  ql_t(boost::asio::io_context& io, const zt::VexaDConfig& config, vx::util::orsad_t& orsad,
       std::chrono::steady_clock::duration idle_period = vx::ql::ql_t::default_idle_period,
       std::size_t send_queue_limit = vx::ql::max_ql_send_queue);
  ~ql_t() override;

  void reload() override;

  // The local engine, as the ENGINE service hands it to the serving side.
  vx::ql::ql_t& client() { return *client_; }

  // Every failure reaches the callback later, from the event loop; none
  // leaves through OrsaD's link, and the connect does not block the loop.
  void get_ql_link(callback_t callback) override;

private:
  const zt::VexaDConfig& config_;
  // Before the client, which goes first and closes its connection with it.
  vx::util::local_service_link_t link_;
  std::unique_ptr<vx::ql::ql_t> client_;
};

}  // namespace vx::service
