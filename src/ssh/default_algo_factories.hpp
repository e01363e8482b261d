#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/algo_factory_client.hpp"
#include "ssh/algo_factory_server.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/openssl_handle.hpp"

namespace zt::ssh::transport {

// The host keys a default server registry offers, each optional.
struct hostkeys_t {
  template <class Key>
  struct certified_t {
    Key key;
    util::certificate_chain_t chain;  // DER, leaf first
  };

  std::optional<util::scoped_rsa_t> ssh_rsa;
  std::optional<util::scoped_dsa_t> ssh_dss;
  std::optional<certified_t<util::scoped_rsa_t>> x509v3_ssh_rsa;
  std::optional<certified_t<util::scoped_evp_pkey_t>> x509v3_gost2001;

  // Each sets or replaces its member; a loader failure throws and leaves the
  // member as it was.
  void set_ssh_rsa(util::scoped_rsa_t key);
  void set_ssh_rsa(const void* pem, std::size_t size);
  void set_ssh_rsa(const std::string& path);
  void set_ssh_dss(util::scoped_dsa_t key);
  void set_ssh_dss(const void* pem, std::size_t size);
  void set_ssh_dss(const std::string& path);
  void set_x509v3_ssh_rsa(const void* key_pem, std::size_t key_size, const void* chain_pem, std::size_t chain_size);
  void set_x509v3_gost2001(const void* key_pem, std::size_t key_size, const void* chain_pem, std::size_t chain_size);
};

// Every key exchange, cipher, MAC and compression of the library in
// preference order, without host-key verifiers: the caller adds its own.
std::unique_ptr<algo_factory_client_t> make_default_algo_factory_client();

// The same with the server methods and the host keys present in the set,
// in the order "ssh-rsa", "ssh-dss", "x509v3-ssh-rsa", GOST.
std::unique_ptr<algo_factory_server_t> make_default_algo_factory_server(boost::asio::io_context& io,
                                                                        hostkeys_t hostkeys);

}  // namespace zt::ssh::transport
