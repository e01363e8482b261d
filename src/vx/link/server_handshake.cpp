// EVP_PKEY_get1_RSA: the "ssh-rsa" host key of the SSH library takes the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/server_handshake.hpp"

#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cf/log_sink.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "vx/link/handshake_base.hpp"
#include "vx/link/handshake_error.hpp"
#include "vx/link/server_auth.hpp"

namespace vx::link {

namespace {

// Builds the SSH host key registry for an accepted connection and drives that connection from
// socket to authentication result. The constructor takes one credentials record for the node id,
// then gives start a callback that asks the getter again whenever a registry is built. Once the
// transport is ready, it moves into a server_auth_t, whose result passes through wrap to
// on_authenticated together with the fingerprint of the proved key.
void debug_server_handshake(const char* text) {
  if (util::log_enabled(util::log_debug)) util::log_sink(util::log_debug, text);
}

}  // namespace

std::shared_ptr<zt::ssh::transport::algo_factory_t> make_server_algo_factory(
    boost::asio::io_context& io_context, const server_handshake_t::credentials_getter_t& credentials) {
  std::shared_ptr<zt::ssh::transport::algo_factory_server_t> factory =
      zt::ssh::transport::make_default_algo_factory_server(io_context, zt::ssh::transport::hostkeys_t{});
  // Fetched once per registry, so the keys and certificates used below come from the same record
  // even if the getter returns another one next time.
  const std::shared_ptr<const server_credentials_t> record = credentials();
  if (!record) {
    debug_server_handshake("No credentials");
    return factory;
  }
  // A GOST key without certificates is passed over without an error, and the RSA key below can
  // still be offered.
  if (record->gost_key && !record->gost_certificates.empty()) {
    // The handle does not own the key: its deleter keeps the PKI service's
    // holder alive instead, for as long as this registry or a host key made
    // from it may still sign, even after a reload replaced the key.
    zt::ssh::util::scoped_evp_pkey_t key(record->gost_key->get(),
                                         [holder = record->gost_key](EVP_PKEY*) { static_cast<void>(holder); });
    zt::ssh::util::certificate_chain_t chain;
    try {
      chain = zt::ssh::util::load_certificate_chain(key, record->gost_certificates.data(),
                                                    record->gost_certificates.size());
    } catch (const boost::system::system_error& error) {
      throw key_material_error(error);
    }
    zt::ssh::signature_capable_hostkey::add_x509v3_gost2001(*factory, io_context, std::move(key), std::move(chain));
  }
  if (record->rsa_key) {
    // The get1 call adds a reference of its own, which free_deleter gives back, so the record's
    // key stays valid. It yields null when the key is not RSA.
    zt::ssh::util::scoped_rsa_t rsa(EVP_PKEY_get1_RSA(record->rsa_key->get()),
                                    zt::ssh::util::scoped_rsa_t::free_deleter);
    if (rsa.get() != nullptr) {
      zt::ssh::signature_capable_hostkey::add_ssh_rsa(*factory, io_context, std::move(rsa));
    } else {
      // Takes the failed conversion off this thread's OpenSSL error queue, where a later call
      // could mistake it for its own error.
      ERR_clear_error();
    }
  }
  return factory;
}

class server_handshake_t::impl_t final : private handshake_base_t {
public:
  impl_t(boost::asio::io_context& io_context, credentials_getter_t credentials, boost::asio::ip::tcp::socket socket,
         done_t done, std::chrono::steady_clock::duration deadline,
         std::shared_ptr<zt::ssh::io::output_meter_t> output_meter)
      : handshake_base_t(io_context, std::move(done), deadline), credentials_(credentials()) {
    // credentials_ was filled from the getter in the initializer list, so the getter can be moved
    // into the callback here.
    start(
        std::move(socket), zt::ssh::transport::role_t::server,
        [&io_context, credentials = std::move(credentials)] { return make_server_algo_factory(io_context, credentials); },
        std::move(output_meter));
  }

private:
  void on_transport_ready(std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) override {
    const node_id_t own_id = credentials_ ? credentials_->node_id : node_id_t();
    authentication_ = server_auth_t(
        io_context_, own_id, std::move(layer),
        wrap([this](std::exception_ptr failure, node_id_t client_id,
                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport) {
          // peer_key is read through the member, because the layer has moved on and the
          // fingerprint stays with the authentication handle.
          on_authenticated(std::move(failure), client_id, std::move(transport), authentication_.peer_key());
        }));
  }

  // Assigning an empty handle destroys the running authentication, and with it the transport it
  // owns, without a call to its done.
  void drop_authentication() override { authentication_ = server_auth_t(); }

  // Kept from construction for the node id alone; a reload changes the host keys of later
  // registries but not this id.
  const std::shared_ptr<const credentials_t> credentials_;
  server_auth_t authentication_;
};

server_handshake_t::server_handshake_t() noexcept = default;

server_handshake_t::server_handshake_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                                       boost::asio::ip::tcp::socket socket, done_t done,
                                       std::chrono::steady_clock::duration deadline,
                                       std::shared_ptr<zt::ssh::io::output_meter_t> output_meter)
    : impl_(std::make_unique<impl_t>(io_context, std::move(credentials), std::move(socket), std::move(done), deadline,
                                     std::move(output_meter))) {}

server_handshake_t::server_handshake_t(server_handshake_t&&) noexcept = default;
server_handshake_t& server_handshake_t::operator=(server_handshake_t&&) noexcept = default;
server_handshake_t::~server_handshake_t() = default;

}  // namespace vx::link
