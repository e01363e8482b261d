#include "vx/channel/file/file_service.hpp"

#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/local_clients.hpp"
#include "util/stat_hub.hpp"
#include "vx/channel/channel_properties.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/link/link_store_service.hpp"

namespace vx::service {

// Every uid among the clients the FILE socket holds at once, one uid each at
// most, finds its share of files being scanned.
static_assert(channel::file::local_share_room >= io::max_local_clients * channel::file::local_uid_share);

namespace {

using namespace vx::channel::file;

void log(vx::util::log_level_t level, const std::string& text)
{
  if (vx::util::log_enabled(level)) vx::util::log_sink(level, "FILE channel: " + text);
}

}  // namespace

file_t::file_t(boost::asio::io_context& io, const zt::VexaDConfig& config, link_store_t& link_store,
               node_connector_t& node_connector, vx::dns::service_resolver_t& resolver,
               const std::optional<vx::dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
               vx::pellow::pellow_t& pellow, stat_hub_t& stat_hub)
    : io_(io),
      config_(config),
      link_store_(link_store),
      pellow_(pellow),
      stat_hub_(stat_hub),
      uplink_choice_(io, channel_type(), dns_config, resolver, discovery, link_store, node_connector, pki),
      local_binding_(*this, io)
{
  log(vx::util::log_info, "protocol version " + vx::channel::version_string(channel_type()));
}

file_t::~file_t() = default;

void file_t::reload()
{
  client_ipc_t::trace = config_.file_debug_ipc();
  uplink_ipc_t::trace = config_.file_debug_ipc();
  if (!config_.file_channel()) return switch_off();

  const bool switched_on = uplink_ == nullptr;
  if (switched_on) switch_on();
  const std::string& path = config_.file_channel_socket_path();
  // Mode 0771, then the trusted group's.
  if (local_binding_.follow(path, config_.trusted_group())) {
    log(vx::util::log_notice, "accepting local clients at " + path);
  }
  apply_uplink();
  if (switched_on) log(vx::util::log_notice, "enabled");
}

// Each part is made before the one it replaces goes.
void file_t::switch_on()
{
  channel_acceptor_ = std::make_unique<vx::channel::channel_acceptor_t>(this, io_, link_store_.store(), channel_type());
  scanner_ = std::make_unique<file::scanner_t>(io_, pellow_);
  assistant_ = std::make_unique<assistant_t>(*scanner_);
  clients_ = std::make_unique<clients_t>(io_, *assistant_);
  uplink_ = std::make_unique<uplink_t>(io_);
  remote_scanner_ = std::make_unique<remote_scanner_t>(io_, *uplink_);
  clients_->client_gone.connect([this] { stat_hub_.file_out(); });
}

void file_t::switch_off()
{
  const bool was_on = clients_ != nullptr;
  if (clients_) clients_->stop();
  remote_scanner_.reset();
  uplink_.reset();
  clients_.reset();
  channel_acceptor_.reset();
  local_binding_.close();
  local_client_number_ = 0;
  uplink_choice_.clear();
  if (was_on) log(vx::util::log_notice, "disabled");
}

void file_t::apply_uplink()
{
  const zt::Uplink& choice = config_.has_file_uplink() ? config_.file_uplink() : zt::Uplink::default_instance();
  if (!uplink_choice_.apply(choice, [this](auto provider) { uplink_->set_provider(std::move(provider)); })) return;
  log(vx::util::log_notice, "using uplink " + choice.ShortDebugString());
}

void file_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  if (!clients_) return;
  // The uid is the party its files count for and take their turns by: a
  // connection costs nothing to multiply.
  const auto uid = vx::io::local_client_party(socket);
  clients_->add_local(local_binding_.client_stream(std::move(socket)),
                      "FILE channel local client " + std::to_string(local_client_number_++), uid);
  stat_hub_.file_in();
}

void file_t::on_channel_client(vx::link::link_store_t::position_t link, std::unique_ptr<vx::io::message_stream_t> stream)
{
  if (!clients_) return;
  // The link's source is the party its channels count for; a link this node
  // opened counts by its serial, which no later link reuses.
  clients_->add(std::move(stream), "FILE channel client " + link->second->link->name, link->second->link->party);
  stat_hub_.file_in();
}

}  // namespace vx::service
