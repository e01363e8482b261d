/*
 * Owns the connector for outgoing links and gives it a fresh client credentials record at
 * construction and on each reload. The records differ only in what the node id and the PKI service
 * supply, since the link key stays the same for the life of the object.
 */
#include "vx/link/node_connector_service.hpp"

#include <utility>

#include "vx/link/link_key.hpp"
#include "vx/link/link_store_service.hpp"
#include "vx/link/pki.hpp"

namespace vx::service {

// link_key_ has to stay declared before connector_: members are initialised in the order of
// declaration, and the connector's first record already needs the key.
node_connector_t::node_connector_t(boost::asio::io_context& io_context, pki_t& pki, link_store_t& link_store)
    : pki_(pki),
      link_store_(link_store),
      link_key_(vx::link::make_link_key()),
      connector_(io_context, make_credentials(pki, link_store, link_key_), link_store.store()) {}

node_connector_t::~node_connector_t() = default;

// Whatever changed: the record is cheap, and a handshake keeps the one it took.
void node_connector_t::reload() { connector_.set_credentials(*make_credentials(pki_, link_store_, link_key_)); }

std::shared_ptr<const vx::link::client_credentials_t> node_connector_t::make_credentials(
    const pki_t& pki, const link_store_t& link_store, std::shared_ptr<vx::pki::x509::private_key_t> link_key) {
  return vx::link::make_client_credentials(link_store.node_id(), pki, std::move(link_key));
}

}  // namespace vx::service
