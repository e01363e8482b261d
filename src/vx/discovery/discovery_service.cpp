/*
 * Keeps the discovery requester, the responder and the filter for the node's own endpoint in step
 * with the configuration and the node acceptor's listener. Each reload hands the port to the
 * requester, then takes responder and filter down, leaves them alone, or builds both anew for the
 * listener's endpoint. The requester's filter holds a bare pointer to the object in filter_, so
 * the two have to change together.
 */
#include "vx/discovery/discovery_service.hpp"

#include "cf/log_sink.hpp"
#include "vx/discovery/interfaces.hpp"
#include "vx/discovery/text.hpp"
#include "vx/link/node_acceptor_service.hpp"

namespace vx::service {
namespace {

constexpr std::string_view prefix = "Discovery responder: ";

}  // namespace

// The requester has port 0 until the first reload sets the configured one.
discovery_t::discovery_t(boost::asio::io_context& io_context, const zt::VexaDConfig& config,
                         const node_acceptor_t& node_acceptor)
    : io_context_(io_context),
      config_(config),
      node_acceptor_(node_acceptor),
      requester_(io_context, vx::discovery::get_broadcast_addresses, vx::discovery::get_ipv6_interfaces, 0) {}

// Members go last to first: the responder, the filter, then the requester.
discovery_t::~discovery_t() = default;

void discovery_t::reload() {
  // A configured value above 16 bits keeps its low 16.
  const auto port = static_cast<std::uint16_t>(config_.discovery_responder_port());
  requester_.set_port(port);

  const vx::link::node_acceptor_t* listener = node_acceptor_.listener();
  if (!listener) {
    disable();
    return;
  }

  const boost::asio::ip::tcp::endpoint& endpoint = listener->local_endpoint();
  // The applied values are stored only after a successful bind, so when a bind throws, a reload
  // with the same settings gets past this line and tries again.
  if (responder_ && port == applied_port_ && endpoint == applied_endpoint_) return;

  filter_ = std::make_unique<vx::discovery::own_endpoint_filter_t>(endpoint, vx::discovery::get_own_addresses);
  requester_.set_endpoint_filter([filter = filter_.get()](const boost::asio::ip::tcp::endpoint& found) {
    return (*filter)(found);
  });
  // The old responder goes only once the new one is bound: the two share
  // the port for that moment.
  auto responder = std::make_unique<vx::discovery::responder_t>(io_context_, port, endpoint);
  responder_ = std::move(responder);
  applied_port_ = port;
  applied_endpoint_ = endpoint;
  if (vx::util::log_enabled(vx::util::log_notice))
    util::log_parts(util::log_notice, prefix, "listening at ",
                    vx::discovery::endpoint_text(responder_->local_endpoint()));
}

void discovery_t::disable() {
  // The requester lets go first, because its filter points to the object freed next.
  requester_.set_endpoint_filter(nullptr);
  filter_.reset();
  if (!responder_) return;
  responder_.reset();
  util::log_parts(util::log_notice, prefix, "disabled");
}

vx::discovery::endpoint_filter_t discovery_t::endpoint_filter() {
  // Reads filter_ at each call instead of capturing the filter, so a copy handed out earlier keeps
  // working when a reload replaces or removes it.
  return [this](const boost::asio::ip::tcp::endpoint& endpoint) { return !filter_ || (*filter_)(endpoint); };
}

}  // namespace vx::service
