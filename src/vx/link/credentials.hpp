#pragma once

#include <memory>
#include <vector>

#include "vx/link/node_id.hpp"
#include "vx/link/private_key.hpp"

namespace vx::service {
class pki_t;
}

namespace vx::link {

// What the accepting side of a link offers: its host keys. Immutable once
// built; a handshake keeps the record it took for as long as it needs it.
struct server_credentials_t {
  node_id_t node_id;
  std::shared_ptr<vx::pki::x509::private_key_t> rsa_key;
  std::shared_ptr<vx::pki::x509::private_key_t> gost_key;
  // The raw chain file: the node's own certificate first.
  std::vector<char> gost_certificates;
};

// What the connecting side needs: its identity, an optional key for
// "publickey", and the certificates it trusts (none: the "ssh-rsa" mode).
struct client_credentials_t {
  node_id_t node_id;
  std::shared_ptr<vx::pki::x509::private_key_t> rsa_key;
  std::vector<char> ca_certificates;
};

// The keys are the PKI service's own holders, shared; the bytes are copies.
std::shared_ptr<const server_credentials_t> make_server_credentials(node_id_t own_id, const vx::service::pki_t& pki);
// Outgoing links prove the node's link key (link_key.hpp), never the PKI
// service's RSA key.
std::shared_ptr<const client_credentials_t> make_client_credentials(
    node_id_t own_id, const vx::service::pki_t& pki, std::shared_ptr<vx::pki::x509::private_key_t> link_key);

}  // namespace vx::link
