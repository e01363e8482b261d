/*
 * Builds the node's link store on the given event loop and draws a random identity beside it. The
 * draw differs from call to call, so the constructor's single one, kept const, is the node's
 * identity.
 */
#include "vx/link/link_store_service.hpp"

#include <cstdint>
#include <random>
#include <string>

#include "cf/log_sink.hpp"

namespace vx::service {

link_store_t::link_store_t(boost::asio::io_context& io_context) : store_(io_context), node_id_(make_node_id()) {}

link_store_t::~link_store_t() = default;

vx::link::node_id_t link_store_t::make_node_id() {
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<std::uint32_t> distribution(1, 0xFFFFFFFFu);
  const vx::link::node_id_t id(distribution(generator));
  if (vx::util::log_enabled(vx::util::log_info)) vx::util::log_sink(vx::util::log_info, "Node ID: " + id.to_string());
  return id;
}

}  // namespace vx::service
