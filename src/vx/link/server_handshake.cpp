// EVP_PKEY_get1_RSA: the "ssh-rsa" host key of the SSH library takes the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/server_handshake.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cf/log_sink.hpp"
#include "io/callback_wrapper.hpp"
#include "ssh/connection.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/key_loader.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "vx/link/handshake_error.hpp"
#include "vx/link/server_auth.hpp"

namespace vx::link {

namespace {

void debug(const char* text) {
  if (util::log_enabled(util::log_debug)) util::log_sink(util::log_debug, text);
}

}  // namespace

std::shared_ptr<zt::ssh::transport::algo_factory_t> make_server_algo_factory(
    boost::asio::io_context& io_context, const server_handshake_t::credentials_getter_t& credentials) {
  std::shared_ptr<zt::ssh::transport::algo_factory_server_t> factory =
      zt::ssh::transport::make_default_algo_factory_server(io_context, zt::ssh::transport::hostkeys_t{});
  const std::shared_ptr<const server_credentials_t> record = credentials();
  if (!record) {
    debug("No credentials");
    return factory;
  }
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
    zt::ssh::util::scoped_rsa_t rsa(EVP_PKEY_get1_RSA(record->rsa_key->get()),
                                    zt::ssh::util::scoped_rsa_t::free_deleter);
    if (rsa.get() != nullptr) {
      zt::ssh::signature_capable_hostkey::add_ssh_rsa(*factory, io_context, std::move(rsa));
    } else {
      ERR_clear_error();
    }
  }
  return factory;
}

class server_handshake_t::impl_t final : private util::callback_wrapper_t {
public:
  impl_t(boost::asio::io_context& io_context, credentials_getter_t credentials, boost::asio::ip::tcp::socket socket,
         done_t done, std::chrono::steady_clock::duration deadline)
      : io_context_(io_context),
        credentials_(credentials()),
        creator_(std::make_unique<zt::ssh::transport::transport_layer_creator_t>(io_context)),
        done_(std::move(done)),
        deadline_(deadline),
        deadline_timer_(io_context) {
    deadline_timer_.expires_after(deadline_);
    deadline_timer_.async_wait(wrap([this](const boost::system::error_code& error) {
      if (!error) on_deadline();
    }));
    auto tcp_socket = std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket));
    creator_->create_transport_layer(
        std::make_unique<zt::ssh::io::socket_impl_t>(std::move(tcp_socket)), zt::ssh::transport::role_t::server,
        [&io_context, credentials = std::move(credentials)] { return make_server_algo_factory(io_context, credentials); },
        wrap([this](const zt::ssh::exception_t* error, std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) {
          on_transport(error, std::move(layer));
        }));
  }

private:
  void on_transport(const zt::ssh::exception_t* error, std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) {
    if (error != nullptr) {
      // Inside the creator's own call: the owner, who may destroy this
      // handshake when it hears the outcome, hears it in a later turn.
      boost::asio::post(io_context_, wrap([this, failure = make_handshake_error(*error)] {
                          finish(failure, node_id_t(), nullptr);
                        }));
      return;
    }
    debug("Transport layer created successfully");
    const node_id_t own_id = credentials_ ? credentials_->node_id : node_id_t();
    authentication_ = server_auth_t(
        io_context_, own_id, std::move(layer),
        wrap([this](std::exception_ptr failure, node_id_t client_id,
                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport) {
          on_authenticated(std::move(failure), client_id, std::move(transport));
        }));
  }

  void on_authenticated(std::exception_ptr error, node_id_t client_id,
                        std::unique_ptr<zt::ssh::transport::transport_layer_t> transport) {
    if (error) {
      // Destroying the transport disconnects the client.
      transport.reset();
      finish(std::move(error), node_id_t(), nullptr);
      return;
    }
    auto connection = std::make_unique<zt::ssh::connection::connection_t>(io_context_, std::move(transport));
    finish(nullptr, client_id, std::make_unique<link_t>(io_context_, std::move(connection)));
  }

  void on_deadline() {
    // Whatever stage the peer stalled in goes now, and with it the socket.
    authentication_ = server_auth_t();
    creator_.reset();
    finish(make_handshake_timeout(deadline_), node_id_t(), nullptr);
  }

  void finish(std::exception_ptr error, node_id_t client_id, std::unique_ptr<link_t> link) {
    deadline_timer_.cancel();
    done_t done = std::exchange(done_, nullptr);
    // Last: the owner may destroy this handshake inside the call.
    if (done) done(std::move(error), client_id, std::move(link));
  }

  boost::asio::io_context& io_context_;
  const std::shared_ptr<const credentials_t> credentials_;
  std::unique_ptr<zt::ssh::transport::transport_layer_creator_t> creator_;
  server_auth_t authentication_;
  done_t done_;
  const std::chrono::steady_clock::duration deadline_;
  boost::asio::steady_timer deadline_timer_;
};

server_handshake_t::server_handshake_t() noexcept = default;

server_handshake_t::server_handshake_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                                       boost::asio::ip::tcp::socket socket, done_t done,
                                       std::chrono::steady_clock::duration deadline)
    : impl_(std::make_unique<impl_t>(io_context, std::move(credentials), std::move(socket), std::move(done),
                                     deadline)) {}

server_handshake_t::server_handshake_t(server_handshake_t&&) noexcept = default;
server_handshake_t& server_handshake_t::operator=(server_handshake_t&&) noexcept = default;
server_handshake_t::~server_handshake_t() = default;

}  // namespace vx::link
