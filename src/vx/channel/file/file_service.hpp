#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "io/local_acceptor.hpp"
#include "pellow/pellow.hpp"
#include "util/service.hpp"
#include "vexad_config.pb.h"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/file/assistant.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/remote_scanner.hpp"
#include "vx/channel/file/scanner.hpp"
#include "vx/channel/file/uplink.hpp"
#include "vx/channel/uplink_choice.hpp"

namespace vx::service {

class discovery_t;
class link_store_t;
class node_connector_t;
class pki_t;
class stat_hub_t;

// The FILE channel as the configuration has it: while it is on, local
// clients of the FILE socket and peer nodes' FILE channels have their files
// checked by Pellow, and the uplink object with its remote scanner stands
// ready to offer local files to the uplink. Switching it off ends every
// client and drops the uplink's channel.
class file_t : public vx::util::service_t,
               public vx::io::local_acceptor_t::delegate_t,
               public vx::channel::channel_acceptor_t::delegate_t {
public:
  // Everything given by reference outlives the service.
  file_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
         node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
         const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
         vx::pellow::pellow_t& pellow, stat_hub_t& stat_hub);
  // Clients go without their scans being cancelled one by one: the scanner,
  // which goes right after them, releases every Pellow job.
  ~file_t() override;

  // Every failure leaves as an exception; what was applied before it stays.
  void reload() override;

  void on_local_client(boost::asio::local::stream_protocol::socket socket) override;
  void on_channel_client(vx::link::link_store_t::position_t link,
                         std::unique_ptr<vx::io::message_stream_t> stream) override;

  // Where local files are handed to have them checked by the uplink; null
  // while the channel is off.
  vx::channel::file::remote_scanner_t* remote_scanner() { return remote_scanner_.get(); }
  // For tests: the serving side's requesters, null while the channel is off.
  const vx::channel::file::clients_t* clients() const { return clients_.get(); }

private:
  void switch_on();
  void switch_off();
  void apply_uplink();

  boost::asio::io_context& io_;
  const zt::VexaDConfig& config_;
  link_store_t& link_store_;
  vx::pellow::pellow_t& pellow_;
  stat_hub_t& stat_hub_;
  vx::service::uplink_choice_t uplink_choice_;
  // Closed after the clients; empty while no path is bound.
  vx::io::local_binding_t local_binding_;
  std::unique_ptr<vx::channel::channel_acceptor_t> channel_acceptor_;
  std::unique_ptr<file::scanner_t> scanner_;
  std::unique_ptr<vx::channel::file::assistant_t> assistant_;
  std::unique_ptr<vx::channel::file::clients_t> clients_;
  std::unique_ptr<vx::channel::file::uplink_t> uplink_;
  std::unique_ptr<vx::channel::file::remote_scanner_t> remote_scanner_;
  std::uint32_t local_client_number_ = 0;
};

}  // namespace vx::service
