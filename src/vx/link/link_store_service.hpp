#pragma once

#include <boost/asio/io_context.hpp>

#include "util/service.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_id.hpp"

namespace vx::service {

// Owns the node's link store for the daemon's lifetime and draws the node's
// own identity, new at every start. Nothing to reload; its destruction takes
// every link with it, so that the event loop can run out of work.
class link_store_t : public vx::util::service_t {
public:
  // Logs "Node ID: " and the new identity at Info.
  explicit link_store_t(boost::asio::io_context& io_context);
  ~link_store_t() override;

  vx::link::link_store_t& store() noexcept { return store_; }
  vx::link::node_id_t node_id() const noexcept { return node_id_; }

  // A value from the random device seeds a Mersenne twister, which draws one
  // identity uniformly from 1 to 0xFFFFFFFF: never 0, which means "none".
  static vx::link::node_id_t make_node_id();

private:
  vx::link::link_store_t store_;
  const vx::link::node_id_t node_id_;
};

}  // namespace vx::service
