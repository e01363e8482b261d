/*
 * Builds the credential records for the accepting and connecting sides from the node id and what
 * the PKI service holds.
 */
#include "vx/link/credentials.hpp"

#include "vx/link/pki.hpp"

namespace vx::link {

std::shared_ptr<const server_credentials_t> make_server_credentials(node_id_t own_id,
                                                                    const vx::service::pki_t& pki) {
  auto record = std::make_shared<server_credentials_t>();
  record->node_id = own_id;
  record->rsa_key = pki.rsa_key();
  record->gost_key = pki.gost_key();
  record->gost_certificates = pki.gost_certificates();
  return record;
}

std::shared_ptr<const client_credentials_t> make_client_credentials(
    node_id_t own_id, const vx::service::pki_t& pki, std::shared_ptr<vx::pki::x509::private_key_t> link_key) {
  auto record = std::make_shared<client_credentials_t>();
  record->node_id = own_id;
  // A null link key is stored as it is; the record then has no key to prove.
  record->rsa_key = std::move(link_key);
  // An empty result here makes make_algo_factory choose "ssh-rsa".
  record->ca_certificates = pki.gost_ca();
  return record;
}

}  // namespace vx::link
