/*
 * Turns the configured listen address into a running listener and keeps the two in step on each
 * reload. A reload parses the address first, then keeps or drops the old listener, then fills the
 * shared credentials slot, and opens a new listener last. The constructor opens nothing, so peers
 * are accepted only after a reload has succeeded. Handshakes fetch their keys through the slot,
 * which is why new keys alone need no new listener.
 */
#include "vx/link/node_acceptor_service.hpp"

#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "cf/error.hpp"
#include "cf/log_sink.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/pki.hpp"

namespace vx::service {
namespace {

template <class... Parts>
void log_acceptor(vx::util::log_level_t level, const Parts&... parts) {
  vx::util::log_parts(level, "Node acceptor: ", parts...);
}

// Nothing when no address is configured.
std::optional<boost::asio::ip::tcp::endpoint> configured_endpoint(const zt::VexaDConfig& config) {
  if (!config.has_listen_address() || !config.listen_address().has_socket()) return std::nullopt;
  const zt::IPSocket& socket = config.listen_address().socket();
  // A port that does not fit in 16 bits is as wrong as none.
  if (socket.address().empty() || socket.port() == 0 || socket.port() > 65535)
    throw boost::system::system_error(zt::make_error_code(zt::EC_INVALID_ARGUMENT), "tcp endpoint cast");
  // The cast cannot truncate, because the check above leaves only ports 1 to 65535; 65536, which
  // would wrap to 0, has already thrown.
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(socket.address()),
                                        static_cast<unsigned short>(socket.port()));
}

}  // namespace

node_acceptor_t::node_acceptor_t(boost::asio::io_context& io_context, const zt::VexaDConfig& config, pki_t& pki,
                                 link_store_t& link_store, std::chrono::steady_clock::duration handshake_deadline)
    : io_context_(io_context),
      config_(config),
      pki_(pki),
      link_store_(link_store),
      credentials_(std::make_shared<std::shared_ptr<const vx::link::server_credentials_t>>()),
      handshake_deadline_(handshake_deadline) {}

node_acceptor_t::~node_acceptor_t() = default;

void node_acceptor_t::reload() {
  // Parsed before any member is touched, so that a throw leaves the running listener and its
  // credentials as they were.
  const std::optional<boost::asio::ip::tcp::endpoint> endpoint = configured_endpoint(config_);

  if (listener_) {
    // Compares with the endpoint as configured, not as bound. With a listener on port 7000, a
    // reload that still says 7000 only swaps the credentials, while 7001 goes on to close and
    // reopen.
    if (endpoint && *endpoint == listen_endpoint_) {
      log_acceptor(vx::util::log_debug, "listen endpoint unchanged");
      *credentials_ = make_credentials(pki_, link_store_);
      return;
    }
    log_acceptor(vx::util::log_debug, "listen endpoint changed");
    // Before any new listener, so that it can bind the same port.
    listener_.reset();
  }

  if (!endpoint) {
    log_acceptor(vx::util::log_notice, "no listen endpoint configured, will not accept clients");
    *credentials_ = nullptr;
    return;
  }
  *credentials_ = make_credentials(pki_, link_store_);
  // The getter copies the pointer to the slot, not the record in it, so what a later reload
  // assigns through credentials_ reaches this listener too. If opening throws, listener_ stays
  // null and the next reload tries again, even for the same endpoint.
  listener_ = std::make_unique<vx::link::node_acceptor_t>(
      io_context_, [slot = credentials_] { return *slot; }, link_store_.store(), *endpoint, handshake_deadline_);
  listen_endpoint_ = *endpoint;
  if (vx::util::log_enabled(vx::util::log_notice)) {
    std::ostringstream text;
    text << *endpoint;
    log_acceptor(vx::util::log_notice, "listening at ", text.str());
  }
}

std::shared_ptr<const vx::link::server_credentials_t> node_acceptor_t::make_credentials(
    const pki_t& pki, const link_store_t& link_store) {
  return vx::link::make_server_credentials(link_store.node_id(), pki);
}

}  // namespace vx::service
