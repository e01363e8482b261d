#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/signals2/connection.hpp>

#include "adaptor/ql/clients.hpp"
#include "io/local_acceptor.hpp"
#include "vexad_config.pb.h"

namespace vx::channel::engine {
class remote_scanner_t;
}

namespace vx::service {
class stat_hub_t;
}

namespace vx::service::engine {

// Lets the suite's local scan-engine clients use the node as if it were the
// Quillon engine: listens at the configured path and has every file scan run
// by the uplink's engine. Local clients count in the statistics' Quillon
// adaptor entry.
class ql_adaptor_t : public io::local_acceptor_t::delegate_t {
public:
  // Binds nothing until rebind(). Everything given must outlive the adaptor.
  ql_adaptor_t(boost::asio::io_context& io, channel::engine::remote_scanner_t& scanner, const zt::VexaDConfig& config,
               stat_hub_t& stat_hub);
  // Counts the clients still connected out, then closes them (their scans
  // cancelled, nothing answered) and the socket.
  ~ql_adaptor_t() override;

  ql_adaptor_t(const ql_adaptor_t&) = delete;
  ql_adaptor_t& operator=(const ql_adaptor_t&) = delete;

  // Applies the configuration: creates the temporary directory and sets the
  // trace switch every time, binds the socket only when its path changed (an
  // empty path stops listening). Throws when the directory cannot be made or
  // the socket cannot be bound or given to the trusted group.
  void rebind();

  // io::local_acceptor_t::delegate_t
  void on_local_client(boost::asio::local::stream_protocol::socket socket) override;

  const adaptor::ql::clients_t& clients() const { return clients_; }
  const std::string& bound_path() const { return binding_.path(); }

private:
  // Closed last, after the clients; empty while no path is bound.
  io::local_binding_t binding_;
  const zt::VexaDConfig& config_;
  stat_hub_t& stat_hub_;
  adaptor::ql::clients_t clients_;
  boost::signals2::scoped_connection client_gone_;
  std::uint32_t next_client_number_ = 0;
};

// Makes the directory (one level); an existing directory is fine. Throws a
// system error "Cannot create directory <dir>".
void create_directory(const std::string& dir);

}  // namespace vx::service::engine
