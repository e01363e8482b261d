#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "util/service.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/node_connector.hpp"

namespace vx::service {

class pki_t;
class link_store_t;

// Outgoing node links for the channel services. Every reload hands the
// connector the client credentials the PKI service holds at that moment, so it
// comes after the PKI and link-store services in the list. Every link proves
// the link key made at construction.
class node_connector_t : public vx::util::service_t {
public:
  node_connector_t(boost::asio::io_context& io_context, pki_t& pki, link_store_t& link_store);
  ~node_connector_t() override;

  void reload() override;

  vx::link::node_connector_t& connector() noexcept { return connector_; }

  // This node's id, the trusted certificates just read and the link key;
  // never the PKI service's RSA key.
  static std::shared_ptr<const vx::link::client_credentials_t> make_credentials(
      const pki_t& pki, const link_store_t& link_store, std::shared_ptr<vx::pki::x509::private_key_t> link_key);

  const std::shared_ptr<vx::pki::x509::private_key_t>& link_key() const noexcept { return link_key_; }

private:
  pki_t& pki_;
  link_store_t& link_store_;
  const std::shared_ptr<vx::pki::x509::private_key_t> link_key_;
  vx::link::node_connector_t connector_;
};

}  // namespace vx::service
