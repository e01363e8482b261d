#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/signals2/connection.hpp>

#include "adaptor/lindle/clients.hpp"
#include "io/local_acceptor.hpp"
#include "vexad_config.pb.h"

namespace vx::channel::url {
class uplink_t;
}

namespace vx::service {
class stat_hub_t;
}

namespace vx::service::url {

// Lets the suite's local URL-check clients use the node as if it were the
// Lindle service: listens at the configured path and has every check done by
// the uplink node. Local clients count in the statistics' URL entry.
class lindle_adaptor_t : public io::local_acceptor_t::delegate_t {
public:
  // Binds nothing until rebind(). Everything given must outlive the adaptor.
  lindle_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink, const zt::VexaDConfig& config,
                   stat_hub_t& stat_hub);
  // Counts the clients still connected out, then closes them and the socket.
  ~lindle_adaptor_t() override;

  lindle_adaptor_t(const lindle_adaptor_t&) = delete;
  lindle_adaptor_t& operator=(const lindle_adaptor_t&) = delete;

  // Applies the configuration: the trace switch always, the socket only when
  // its path changed (an empty path stops listening). Throws when the socket
  // cannot be bound or given to the trusted group.
  void rebind();

  // io::local_acceptor_t::delegate_t
  void on_local_client(boost::asio::local::stream_protocol::socket socket) override;

private:
  void log_notice(const std::string& text) const;

  stat_hub_t& stat_hub_;
  const zt::VexaDConfig& config_;
  // Closed last, after the clients; empty while no path is bound.
  io::local_binding_t binding_;
  adaptor::lindle::clients_t clients_;
  boost::signals2::scoped_connection client_gone_;
  std::uint32_t client_counter_ = 0;
};

}  // namespace vx::service::url
