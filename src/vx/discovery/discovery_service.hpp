#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/service.hpp"
#include "vexad_config.pb.h"
#include "vx/discovery/discovery.hpp"
#include "vx/discovery/own_endpoint_filter.hpp"
#include "vx/discovery/responder.hpp"

namespace vx::service {

class node_acceptor_t;

// UDP discovery kept in line with the configuration: the requester for the
// channel providers, on discovery_responder_port; the responder and the
// own-endpoint filter while the node accepts node links. Comes after the node
// acceptor in the list, so every reload sees the listener of the same pass.
class discovery_t : public vx::util::service_t {
public:
  discovery_t(boost::asio::io_context& io_context, const zt::VexaDConfig& config, const node_acceptor_t& node_acceptor);
  ~discovery_t() override;

  // A responder that cannot be bound throws, and the one before stays.
  void reload() override;

  vx::discovery::discovery_t& requester() noexcept { return requester_; }

  // Applies the filter of the latest reload at each call; accepts everything
  // while the node does not listen. Must not outlive the service.
  vx::discovery::endpoint_filter_t endpoint_filter();

  const vx::discovery::responder_t* responder() const noexcept { return responder_.get(); }

private:
  void disable();

  boost::asio::io_context& io_context_;
  const zt::VexaDConfig& config_;
  const node_acceptor_t& node_acceptor_;
  vx::discovery::discovery_t requester_;
  std::unique_ptr<vx::discovery::own_endpoint_filter_t> filter_;
  std::unique_ptr<vx::discovery::responder_t> responder_;
  std::uint16_t applied_port_ = 0;
  boost::asio::ip::tcp::endpoint applied_endpoint_;
};

}  // namespace vx::service
