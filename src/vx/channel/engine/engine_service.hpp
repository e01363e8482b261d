#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "dns/config.hpp"
#include "dns/service_resolver.hpp"
#include "ql_appinfo.pb.h"
#include "remote_engine/engine.hpp"
#include "util/orsad.hpp"
#include "util/service.hpp"
#include "vexad_config.pb.h"
#include "vx/channel/channel_acceptor.hpp"
#include "vx/channel/engine/serving/clients.hpp"
#include "vx/channel/engine/serving/info_provider.hpp"
#include "vx/channel/engine/ql_adaptor.hpp"
#include "vx/channel/engine/requesting/remote_scanner.hpp"
#include "vx/channel/engine/local_files/temp_dir_claims.hpp"
#include "vx/channel/engine/requesting/uplink.hpp"
#include "vx/channel/uplink_choice.hpp"

namespace vx::service {

class discovery_t;
class link_store_t;
class node_connector_t;
class pki_t;
class stat_hub_t;

// The ENGINE channel as the configuration has it: while it is on, peer
// nodes' engine sessions run on the local Quillon engine, and local
// scan-engine clients of the Quillon adaptor have their scans run by the
// uplink's engine. It also passes the local engine's information and the
// central-management station id from OrsaD to subscribed peers, and reports
// the uplink's to OrsaD.
class engine_t : public vx::util::service_t,
                 public vx::channel::channel_acceptor_t::delegate_t,
                 public vx::channel::engine::info_provider_t {
public:
  // Builds nothing: the channel stays off until the first reload. Everything
  // given by reference outlives the service.
  engine_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
           node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
           const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
           vx::remote_engine::engine_t& local_engine, stat_hub_t& stat_hub, vx::util::orsad_t& tie);
  // Peer clients still there are not counted out; nothing is told to OrsaD.
  ~engine_t() override;

  engine_t(const engine_t&) = delete;
  engine_t& operator=(const engine_t&) = delete;

  // Every failure leaves as an exception; what was built before it stays.
  void reload() override;

  // vx::channel::channel_acceptor_t::delegate_t
  void on_channel_client(vx::link::link_store_t::position_t link,
                         std::unique_ptr<vx::io::message_stream_t> stream) override;

  // vx::channel::engine::info_provider_t
  boost::signals2::connection connect_appinfo(const appinfo_signal_t::slot_type& slot) override;
  boost::signals2::connection connect_station_id(const station_id_signal_t::slot_type& slot) override;

  // For tests and test services: the parts, null while the channel is off.
  vx::channel::engine::clients_t* clients() { return clients_.get(); }
  vx::channel::engine::remote_scanner_t* scanner() { return scanner_.get(); }
  const engine::ql_adaptor_t* ql_adaptor() const { return ql_adaptor_.get(); }
  const std::string& station_id() const { return station_id_; }

private:
  void switch_on();
  void switch_off();
  void apply_uplink();
  void use_claimed_temp_dirs();
  void subscribe_to_appinfo();
  void on_app_info(const zt::AppInfo& info);
  void on_remote_info(const zt::QLAppInfo& info, const std::string& station_id);

  boost::asio::io_context& io_;
  const zt::VexaDConfig& config_;
  link_store_t& link_store_;
  vx::remote_engine::engine_t& local_engine_;
  stat_hub_t& stat_hub_;
  vx::util::orsad_t& tie_;
  vx::service::uplink_choice_t uplink_choice_;
  // Null together or set together; destroyed in the destructor in the order
  // that lets each part's users go first.
  // The temporary folders in use while the channel is on; released after
  // the parts, whose files go with them.
  vx::channel::engine::temp_dir_claims_t temp_dir_claims_;
  std::unique_ptr<vx::channel::channel_acceptor_t> acceptor_;
  std::unique_ptr<vx::channel::engine::uplink_t> uplink_;
  std::unique_ptr<vx::channel::engine::clients_t> clients_;
  std::unique_ptr<vx::channel::engine::remote_scanner_t> scanner_;
  std::unique_ptr<engine::ql_adaptor_t> ql_adaptor_;
  std::optional<vx::channel::engine::remote_scanner_t::subscription_t> info_subscription_;
  appinfo_signal_t appinfo_signal_;
  station_id_signal_t station_id_signal_;
  std::optional<zt::QLAppInfo> engine_info_;
  std::string station_id_;
  boost::signals2::scoped_connection appinfo_connection_;
  boost::signals2::scoped_connection client_gone_;
};

}  // namespace vx::service
