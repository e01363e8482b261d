/*
 * Assembles the algorithm registries for both ends of a connection and fills the host key set that
 * the server one consumes. Keys are set first, then the set is passed by value and each key
 * present is moved into the registry. Both registries take the shared algorithms and then the
 * Diffie-Hellman groups; registration order is preference order, so reordering calls changes what
 * is negotiated.
 */
#include "ssh/default_algo_factories.hpp"

#include <utility>

#include "ssh/default_algos.hpp"
#include "ssh/dh_groupx_sha.hpp"
#include "ssh/signature_capable_hostkeys.hpp"

namespace zt::ssh::transport {

void hostkeys_t::set_ssh_rsa(util::scoped_rsa_t key) { ssh_rsa = std::move(key); }

// The key is loaded completely before the assignment starts, which is why a throwing loader cannot
// disturb the key already held.
void hostkeys_t::set_ssh_rsa(const void* pem, std::size_t size) { ssh_rsa = util::load_rsa_private_key(pem, size); }

void hostkeys_t::set_ssh_rsa(const std::string& path) { ssh_rsa = util::load_rsa_private_key(path); }

void hostkeys_t::set_ssh_dss(util::scoped_dsa_t key) { ssh_dss = std::move(key); }

void hostkeys_t::set_ssh_dss(const void* pem, std::size_t size) { ssh_dss = util::load_dsa_private_key(pem, size); }

void hostkeys_t::set_ssh_dss(const std::string& path) { ssh_dss = util::load_dsa_private_key(path); }

void hostkeys_t::set_x509v3_ssh_rsa(const void* key_pem, std::size_t key_size, const void* chain_pem,
                                    std::size_t chain_size) {
  util::scoped_rsa_t key = util::load_rsa_private_key(key_pem, key_size);
  // The chain is loaded against the key, so the key may be moved only afterwards. Building both as
  // locals also means that a bad chain leaves the old pair in place.
  util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem, chain_size);
  x509v3_ssh_rsa = certified_t<util::scoped_rsa_t>{std::move(key), std::move(chain)};
}

void hostkeys_t::set_x509v3_gost2001(const void* key_pem, std::size_t key_size, const void* chain_pem,
                                     std::size_t chain_size) {
  util::scoped_evp_pkey_t key = util::load_private_key(key_pem, key_size);
  util::certificate_chain_t chain = util::load_certificate_chain(key, chain_pem, chain_size);
  x509v3_gost2001 = certified_t<util::scoped_evp_pkey_t>{std::move(key), std::move(chain)};
}

std::unique_ptr<algo_factory_client_t> make_default_algo_factory_client() {
  auto factory = std::make_unique<algo_factory_client_t>();
  add_default_algos(*factory);
  using kex_algo::dh_groupx_sha_t;
  // Runs from the largest group to the smallest, so the stronger ones are preferred and the
  // 1024-bit group comes last.
  for (auto group : {dh_groupx_sha_t::modp_4096, dh_groupx_sha_t::modp_2048, dh_groupx_sha_t::modp_1024}) {
    kex_algo::client::add_dh_groupx_sha(*factory, group);
  }
  return factory;
}

std::unique_ptr<algo_factory_server_t> make_default_algo_factory_server(boost::asio::io_context& io,
                                                                        hostkeys_t hostkeys) {
  auto factory = std::make_unique<algo_factory_server_t>();
  add_default_algos(*factory);
  using kex_algo::dh_groupx_sha_t;
  for (auto group : {dh_groupx_sha_t::modp_4096, dh_groupx_sha_t::modp_2048, dh_groupx_sha_t::modp_1024}) {
    kex_algo::server::add_dh_groupx_sha(*factory, group);
  }
  namespace hostkey = signature_capable_hostkey;
  // The set is this function's own parameter, so its keys can be moved out. An absent key is
  // skipped, and an empty set adds no host key algorithm at all.
  if (hostkeys.ssh_rsa) hostkey::add_ssh_rsa(*factory, io, std::move(*hostkeys.ssh_rsa));
  if (hostkeys.ssh_dss) hostkey::add_ssh_dss(*factory, io, std::move(*hostkeys.ssh_dss));
  if (hostkeys.x509v3_ssh_rsa) {
    hostkey::add_x509v3_ssh_rsa(*factory, io, std::move(hostkeys.x509v3_ssh_rsa->key),
                                std::move(hostkeys.x509v3_ssh_rsa->chain));
  }
  if (hostkeys.x509v3_gost2001) {
    hostkey::add_x509v3_gost2001(*factory, io, std::move(hostkeys.x509v3_gost2001->key),
                                 std::move(hostkeys.x509v3_gost2001->chain));
  }
  return factory;
}

}  // namespace zt::ssh::transport
