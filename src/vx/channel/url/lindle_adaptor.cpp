/*
 * Hands accepted local sockets to clients_, which is built on the uplink, and keeps the
 * connected-client statistic balanced. Nothing is accepted until rebind() binds a path. Each
 * client is counted in on arrival, and out by client_gone or, if still connected, by the
 * destructor.
 */
#include "vx/channel/url/lindle_adaptor.hpp"

#include <memory>
#include <utility>

#include "adaptor/lindle/client_ipc.hpp"
#include "cf/log_sink.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/local_clients.hpp"
#include "util/stat_hub.hpp"

namespace vx::service::url {

lindle_adaptor_t::lindle_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink,
                                   const zt::VexaDConfig& config, stat_hub_t& stat_hub)
    : stat_hub_(stat_hub), config_(config), binding_(*this, io), clients_(uplink)
{
  client_gone_ = clients_.client_gone.connect([this] { stat_hub_.lindle_adaptor_out(); });
}

lindle_adaptor_t::~lindle_adaptor_t()
{
  // Cut off before clients_ is destroyed, so a client closed then is not counted out a second
  // time.
  client_gone_.disconnect();
  for (std::size_t i = 0; i < clients_.size(); ++i) stat_hub_.lindle_adaptor_out();
}

void lindle_adaptor_t::log_notice(const std::string& text) const
{
  if (util::log_enabled(util::log_notice)) util::log_sink(util::log_notice, "Lindle adaptor: " + text);
}

void lindle_adaptor_t::rebind()
{
  // Set before follow(), so it applies even when the path is unchanged or binding throws.
  adaptor::lindle::debug_ipc = config_.url_debug_ipc();
  const std::string& path = config_.lindle_adaptor_path();
  if (!binding_.follow(path, config_.trusted_group())) return;
  log_notice("accepting local clients at " + path);
}

void lindle_adaptor_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  std::string name = "Lindle adaptor client " + std::to_string(client_counter_++);
  // Read before the socket is moved from below.
  const share::party_t party = io::local_client_party(socket);
  clients_.add(binding_.client_stream(std::move(socket)), std::move(name), party);
  stat_hub_.lindle_adaptor_in();
}

}  // namespace vx::service::url
