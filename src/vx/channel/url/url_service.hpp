#pragma once

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "util/service.hpp"
#include "vexad_config.pb.h"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/uplink_choice.hpp"
#include "vx/channel/url/clients.hpp"
#include "vx/channel/url/lindle_adaptor.hpp"
#include "vx/channel/url/uplink.hpp"

namespace vx::lindle {
class lindle_t;
}

namespace vx::service {

class discovery_t;
class link_store_t;
class node_connector_t;
class pki_t;
class stat_hub_t;

// The URL channel as the configuration has it: while it is on, peer nodes'
// URL channels are answered by the local Lindle, and local URL-check clients
// of the Lindle adaptor have their checks done by the uplink node.
class url_t : public vx::util::service_t, public vx::channel::channel_acceptor_t::delegate_t {
public:
  // Builds nothing: the channel stays off until the first reload. Everything
  // given by reference outlives the service.
  url_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
        node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
        const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
        vx::lindle::lindle_t& lindle, stat_hub_t& stat_hub);
  // Peer clients still there are not counted out; checks in progress are
  // dropped without answers.
  ~url_t() override;

  url_t(const url_t&) = delete;
  url_t& operator=(const url_t&) = delete;

  // Every failure leaves as an exception; what was built before it stays.
  void reload() override;

  // vx::channel::channel_acceptor_t::delegate_t
  void on_channel_client(vx::link::link_store_t::position_t link,
                         std::unique_ptr<vx::io::message_stream_t> stream) override;

  // For tests: the parts, null while the channel is off.
  const vx::channel::url::clients_t* clients() const { return clients_.get(); }
  const url::lindle_adaptor_t* lindle_adaptor() const { return lindle_adaptor_.get(); }

private:
  void switch_on();
  void switch_off();
  void apply_uplink();

  boost::asio::io_context& io_;
  const zt::VexaDConfig& config_;
  link_store_t& link_store_;
  vx::lindle::lindle_t& lindle_;
  stat_hub_t& stat_hub_;
  vx::service::uplink_choice_t uplink_choice_;
  // Destroyed from the last up: adaptor, serving side, requesting side, acceptor.
  std::unique_ptr<vx::channel::channel_acceptor_t> channel_acceptor_;
  std::unique_ptr<vx::channel::url::uplink_t> uplink_;
  std::unique_ptr<vx::channel::url::clients_t> clients_;
  std::unique_ptr<url::lindle_adaptor_t> lindle_adaptor_;
};

}  // namespace vx::service
