/*
 * Switches the node's URL channel on and off as the configuration says and joins its parts.
 * reload() drives this: it builds the parts when the channel is newly on, gives the uplink its
 * provider and has the adaptor rebind, or it takes everything down. Local checks go from the
 * adaptor to the uplink, while channels opened by peers arrive at on_channel_client() and are
 * handed to the clients, which work with the local Lindle.
 */
#include "vx/channel/url/url_service.hpp"

#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/url/channel_type.hpp"
#include "vx/link/link_store_service.hpp"

namespace vx::service {

namespace {

using vx::channel::url::channel_type;

// The level test saves only the joining and the sink call; the caller has built `text` by then.
void log(vx::util::log_level_t level, const std::string& text)
{
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, "URL channel: " + text);
}

}  // namespace

url_t::url_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
             node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
             const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
             vx::lindle::lindle_t& lindle, stat_hub_t& stat_hub)
    : io_(io),
      config_(config),
      link_store_(link_store),
      lindle_(lindle),
      stat_hub_(stat_hub),
      uplink_choice_(io, channel_type, dns_config, resolver, discovery, link_store, node_connector, pki)
{
  log(vx::util::log_info, "protocol version " + vx::channel::version_string(channel_type));
}

url_t::~url_t() = default;

void url_t::reload()
{
  vx::channel::url::debug_ipc = config_.url_debug_ipc();
  if (!config_.url_channel()) return switch_off();

  // An existing uplink stands for the channel being on, so a reload that leaves it on keeps the
  // parts and their peers and only applies the settings again.
  const bool switched_on = uplink_ == nullptr;
  if (switched_on) switch_on();
  // Hands the provider to uplink_, so it must follow switch_on().
  apply_uplink();
  lindle_adaptor_->rebind();
  if (switched_on) log(vx::util::log_notice, "enabled");
}

// All four within one call: no channel can arrive while only some exist.
void url_t::switch_on()
{
  channel_acceptor_ = std::make_unique<vx::channel::channel_acceptor_t>(this, io_, link_store_.store(), channel_type);
  uplink_ = std::make_unique<vx::channel::url::uplink_t>(io_);
  clients_ = std::make_unique<vx::channel::url::clients_t>(io_, lindle_);
  lindle_adaptor_ = std::make_unique<url::lindle_adaptor_t>(io_, *uplink_, config_, stat_hub_);
  clients_->client_gone.connect([this] { stat_hub_.url_out(); });
}

void url_t::switch_off()
{
  const bool was_on = clients_ != nullptr;
  if (clients_) clients_->clear();
  // The adaptor holds a reference to the uplink and so goes before it.
  lindle_adaptor_.reset();
  clients_.reset();
  uplink_.reset();
  channel_acceptor_.reset();
  uplink_choice_.clear();
  if (was_on) log(vx::util::log_notice, "disabled");
}

void url_t::apply_uplink()
{
  const zt::Uplink& choice = config_.has_url_uplink() ? config_.url_uplink() : zt::Uplink::default_instance();
  if (!uplink_choice_.apply(choice, [this](auto provider) { uplink_->set_provider(std::move(provider)); })) return;
  log(vx::util::log_notice, "using uplink " + choice.ShortDebugString());
}

void url_t::on_channel_client(vx::link::link_store_t::position_t link, std::unique_ptr<vx::io::message_stream_t> stream)
{
  // With the channel off, the stream is destroyed on return.
  if (!clients_) return;
  // The link's party keys what its checks hold: links cost a peer nothing to
  // multiply.
  const vx::link::link_t& carrier = *link->second->link;
  clients_->add(std::move(stream), "URL channel client " + carrier.name, carrier.party);
  stat_hub_.url_in();
}

}  // namespace vx::service
