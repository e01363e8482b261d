#pragma once

// Two connected SSH connection layers over loopback TCP, made with the
// library's own pieces: a real version exchange and key exchange ("ssh-rsa"
// host key, trusted whatever it is), then the connection service straight
// away. The node handshakes with their trust rules and authentication are not
// needed to test what runs on an established connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/connection.hpp"
#include "ssh/default_algo_factories.hpp"
#include "ssh/exception.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "ssh/trust_accept_all.hpp"  // tests/ssh

namespace vx::test {

// An RSA host key as traditional PEM, made once per process.
inline const std::string& host_key_pem() {
  static const std::string pem = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024));
    BIO* bio = BIO_new(BIO_s_mem());
    if (key == nullptr || bio == nullptr ||
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot make a host key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return text;
  }();
  return pem;
}

struct ssh_pair_t {
  // The connecting end and the accepting end; neither is started.
  std::unique_ptr<zt::ssh::connection::connection_t> client;
  std::unique_ptr<zt::ssh::connection::connection_t> server;
};

// Runs both loops (they may be one) until done() holds; throws after 30 s.
inline void run_both_until(boost::asio::io_context& a, boost::asio::io_context& b, const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out");
    a.restart();
    a.run_one_for(std::chrono::milliseconds(1));
    if (&b != &a) {
      b.restart();
      b.poll();
    }
  }
}

// Each end lives on its own io_context, so a test can stop one peer by no
// longer running its loop.
inline ssh_pair_t make_ssh_pair(boost::asio::io_context& client_io, boost::asio::io_context& server_io) {
  using boost::asio::ip::tcp;
  using zt::ssh::transport::role_t;
  using zt::ssh::transport::transport_layer_creator_t;
  using zt::ssh::transport::transport_layer_t;

  tcp::acceptor acceptor(server_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto near = std::make_unique<tcp::socket>(client_io);
  auto far = std::make_unique<tcp::socket>(server_io);
  near->connect(acceptor.local_endpoint());
  acceptor.accept(*far);
  near->set_option(tcp::no_delay(true));
  far->set_option(tcp::no_delay(true));

  struct outcome_t {
    bool done = false;
    std::string error;
    std::unique_ptr<transport_layer_t> transport;
  };
  auto recorder = [](outcome_t& outcome) {
    return [&outcome](const zt::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
      outcome.done = true;
      if (error) outcome.error = error->what();
      outcome.transport = std::move(transport);
    };
  };

  outcome_t client_outcome;
  outcome_t server_outcome;
  transport_layer_creator_t client(client_io);
  transport_layer_creator_t server(server_io);
  client.set_service_name(zt::ssh::connection::service_name);
  server.set_service_name(zt::ssh::connection::service_name);

  auto client_factory = zt::ssh::transport::make_default_algo_factory_client();
  zt::ssh::trust::add_ssh_rsa_accept_all(*client_factory, client_io);
  client.create_transport_layer(std::make_unique<zt::ssh::io::socket_impl_t>(std::move(near)), role_t::client,
                                std::move(client_factory), recorder(client_outcome));
  zt::ssh::transport::hostkeys_t keys;
  keys.set_ssh_rsa(host_key_pem().data(), host_key_pem().size());
  server.create_transport_layer(std::make_unique<zt::ssh::io::socket_impl_t>(std::move(far)), role_t::server,
                                zt::ssh::transport::make_default_algo_factory_server(server_io, std::move(keys)),
                                recorder(server_outcome));
  run_both_until(client_io, server_io, [&] { return client_outcome.done && server_outcome.done; });
  if (!client_outcome.transport || !server_outcome.transport) {
    throw std::runtime_error("SSH pair: " + client_outcome.error + " / " + server_outcome.error);
  }
  return {std::make_unique<zt::ssh::connection::connection_t>(client_io, std::move(client_outcome.transport)),
          std::make_unique<zt::ssh::connection::connection_t>(server_io, std::move(server_outcome.transport))};
}

}  // namespace vx::test
