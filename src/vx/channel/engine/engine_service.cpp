#include "vx/channel/engine/engine_service.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "adaptor/ql/client_ipc.hpp"
#include "cf/log_sink.hpp"
#include "util/stat_hub.hpp"
#include "vexad_appinfo.pb.h"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/engine/serving/client_ipc.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/requesting/uplink_ipc.hpp"
#include "vx/link/link_store_service.hpp"
#include "ql_appinfo.pb.h"
#include "zovorer_appinfo.pb.h"

namespace vx::service {

namespace {

using vx::channel::engine::channel_type;

void log(vx::util::log_level_t level, const std::string& text)
{
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, "ENGINE channel: " + text);
}

}  // namespace

engine_t::engine_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
                   node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
                   const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
                   vx::remote_engine::engine_t& local_engine, stat_hub_t& stat_hub, vx::util::orsad_t& tie)
    : io_(io),
      config_(config),
      link_store_(link_store),
      local_engine_(local_engine),
      stat_hub_(stat_hub),
      tie_(tie),
      uplink_choice_(io, channel_type(), dns_config, resolver, discovery, link_store, node_connector, pki),
      temp_dir_claims_(io, [this] { use_claimed_temp_dirs(); })
{
  log(vx::util::log_info, "protocol version " + vx::channel::version_string(channel_type()));
}

engine_t::~engine_t()
{
  appinfo_connection_.disconnect();
  // Users before what they use: the adaptor's clients cancel their scans,
  // the scans close their sessions on the requesting side. The serving
  // side's clients go without being counted out.
  ql_adaptor_.reset();
  info_subscription_.reset();
  scanner_.reset();
  client_gone_.disconnect();
  clients_.reset();
  uplink_.reset();
  acceptor_.reset();
}

void engine_t::reload()
{
  vx::channel::engine::client_ipc_t::trace = config_.engine_debug_ipc();
  vx::channel::engine::uplink_ipc_t::trace = config_.engine_debug_ipc();
  if (!config_.engine_channel()) return switch_off();

  const bool switched_on = uplink_ == nullptr;
  if (switched_on) switch_on();
  apply_uplink();
  // The adaptor checks temp_dir (creating it when missing) before anything
  // of the channel uses it, the claim included.
  ql_adaptor_->rebind();
  // The serving side keeps the folder it was built with, the scanner takes
  // the configuration's.
  temp_dir_claims_.claim({clients_->temp_dir(), config_.temp_dir()});
  use_claimed_temp_dirs();
  if (!info_subscription_) {
    info_subscription_ = scanner_->subscribe_info(
        [this](const zt::QLAppInfo& info, const std::string& station_id) { on_remote_info(info, station_id); });
  }
  if (switched_on) log(vx::util::log_notice, "enabled");
}

// All within one call: no channel can arrive while only some exist.
void engine_t::switch_on()
{
  acceptor_ = std::make_unique<vx::channel::channel_acceptor_t>(this, io_, link_store_.store(), channel_type());
  uplink_ = std::make_unique<vx::channel::engine::uplink_t>(io_);
  clients_ = std::make_unique<vx::channel::engine::clients_t>(local_engine_, config_.temp_dir(), *this);
  // Aux files count against their link's source among the peers' descriptors.
  clients_->set_descriptor_taker(
      [&store = link_store_.store()](const vx::share::party_t& party) { return store.take_file_descriptor(party); });
  scanner_ = std::make_unique<vx::channel::engine::remote_scanner_t>(io_, *uplink_, config_.temp_dir());
  ql_adaptor_ = std::make_unique<engine::ql_adaptor_t>(io_, *scanner_, config_, stat_hub_);
  client_gone_ = clients_->client_gone().connect([this] { stat_hub_.engine_out(); });
}

void engine_t::switch_off()
{
  const bool was_on = clients_ != nullptr;
  if (clients_) clients_->stop();
  ql_adaptor_.reset();
  info_subscription_.reset();
  scanner_.reset();
  uplink_.reset();
  client_gone_.disconnect();
  clients_.reset();
  acceptor_.reset();
  // The parts took their files with them.
  temp_dir_claims_.clear();
  uplink_choice_.clear();
  if (was_on) {
    // No uplink engine is known any more.
    tie_.set_app_info(zt::VexaDAppInfo());
    log(vx::util::log_notice, "disabled");
  }
}

// Each part uses its folder only while it is claimed. A folder that is not
// claimed (yet) fails only the work that needs it: the daemon runs on while
// the claims are tried again.
void engine_t::use_claimed_temp_dirs()
{
  if (!clients_) return;
  clients_->set_temp_dir_usable(temp_dir_claims_.held(clients_->temp_dir()));
  const std::string& requesting = config_.temp_dir();
  scanner_->set_temp_dir(temp_dir_claims_.held(requesting) ? requesting : std::string());
}

void engine_t::apply_uplink()
{
  const zt::Uplink& choice = config_.has_engine_uplink() ? config_.engine_uplink() : zt::Uplink::default_instance();
  if (!uplink_choice_.apply(choice, [this](auto provider) { uplink_->set_provider(std::move(provider)); })) return;
  log(vx::util::log_notice, "using uplink " + choice.ShortDebugString());
}

void engine_t::on_channel_client(vx::link::link_store_t::position_t link,
                                 std::unique_ptr<vx::io::message_stream_t> stream)
{
  if (!clients_) return;
  // The link's serial keys what its channels hold together; a later link never reuses it. Its source
  // is the party they share the node's pools by (a link this node opened counts by its serial).
  clients_->add(std::move(stream), "ENGINE channel client " + link->second->link->name,
                link->second->link->serial(), link->second->link->party);
  stat_hub_.engine_in();
}

boost::signals2::connection engine_t::connect_appinfo(const appinfo_signal_t::slot_type& slot)
{
  if (engine_info_) {
    slot(*engine_info_);
  } else if (!appinfo_connection_.connected()) {
    subscribe_to_appinfo();
  }
  return appinfo_signal_.connect(slot);
}

boost::signals2::connection engine_t::connect_station_id(const station_id_signal_t::slot_type& slot)
{
  auto connection = station_id_signal_.connect(slot);
  if (!station_id_.empty()) slot(station_id_);
  if (!appinfo_connection_.connected()) subscribe_to_appinfo();
  return connection;
}

void engine_t::subscribe_to_appinfo()
{
  appinfo_connection_ = tie_.connect_app_info([this](const zt::AppInfo& info) { on_app_info(info); });
}

void engine_t::on_app_info(const zt::AppInfo& info)
{
  if (info.app() == zt::APP_QUILLON && info.HasExtension(zt::ql_info)) {
    engine_info_ = info.GetExtension(zt::ql_info);
    appinfo_signal_(*engine_info_);
  } else if (info.app() == zt::APP_ZOVORER && info.HasExtension(zt::zovorer_info)) {
    const auto& zovorer = info.GetExtension(zt::zovorer_info);
    std::string id = zovorer.has_station() ? zovorer.station().id() : std::string();
    if (id == station_id_) return;
    station_id_ = std::move(id);
    // An empty id is forgotten silently: peers keep the last one they heard.
    if (!station_id_.empty()) station_id_signal_(station_id_);
  }
}

void engine_t::on_remote_info(const zt::QLAppInfo& info, const std::string& station_id)
{
  zt::VexaDAppInfo app_info;
  *app_info.mutable_ql_adaptor_info() = info;
  if (!station_id.empty()) app_info.set_engine_kv_id(station_id);
  tie_.set_app_info(app_info);
}

}  // namespace vx::service
