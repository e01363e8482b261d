/*
 * The constructor does all the work before it returns: it connects two sockets, starts a client
 * and a server handshake on one io_context, and runs that context until both have delivered a
 * transport or one has failed. A pair that was constructed therefore has both `client` and
 * `server` set.
 */
#pragma once

// Two SSH transport layers over loopback TCP, through version exchange, key
// exchange and the "ssh-userauth" service request: the starting point of user
// authentication. The server's host key is the test PKI's RSA key; the client
// trusts any RSA host key.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "ssh/default_algo_factories.hpp"
#include "ssh/exception.hpp"
#include "ssh/hostkey_signature_verifiers.hpp"
#include "ssh/socket_impl.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace vx::link::test {

class trust_any_rsa_t final : public zt::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
  explicit trust_any_rsa_t(boost::asio::io_context& io) : io_(io) {}
  void check(const zt::ssh::util::scoped_rsa_t&, zt::ssh::hostkey_signature_verifier::answer_t answer) override {
    // Posting delivers the answer from the io_context after check() has returned, never inside the
    // call; the null error and `true` accept the key without looking at it.
    boost::asio::post(io_, [answer = std::move(answer)] { answer(nullptr, true); });
  }

private:
  boost::asio::io_context& io_;
};

class transport_pair_t {
public:
  using transport_t = std::unique_ptr<zt::ssh::transport::transport_layer_t>;

  explicit transport_pair_t(boost::asio::io_context& io) : client_creator_(io), server_creator_(io) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, which local_endpoint() then reports to the
    // connecting socket.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto a = std::make_unique<tcp::socket>(io);
    auto b = std::make_unique<tcp::socket>(io);
    // The blocking connect can finish before accept() is called on the same thread, because the
    // listening socket's backlog completes it.
    a->connect(acceptor.local_endpoint());
    acceptor.accept(*b);
    a->set_option(tcp::no_delay(true));
    b->set_option(tcp::no_delay(true));

    auto client_factory = zt::ssh::transport::make_default_algo_factory_client();
    client_factory->add_hostkey_verifier("ssh-rsa", [&io] {
      return std::make_unique<zt::ssh::hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<trust_any_rsa_t>(io));
    });
    zt::ssh::transport::hostkeys_t keys;
    keys.set_ssh_rsa(pki_file("rsa.key"));
    auto server_factory = zt::ssh::transport::make_default_algo_factory_server(io, std::move(keys));

    std::string error;
    // Each callback keeps references to `error` and its slot, so `error` is declared outside and
    // the context is run within this constructor.
    auto completion = [&error](transport_t& slot) {
      return [&error, &slot](const zt::ssh::exception_t* e, transport_t transport) {
        if (e != nullptr) error = e->description();
        slot = std::move(transport);
      };
    };
    client_creator_.create_transport_layer(std::make_unique<zt::ssh::io::socket_impl_t>(std::move(a)),
                                           zt::ssh::transport::role_t::client, std::move(client_factory),
                                           completion(client));
    server_creator_.create_transport_layer(std::make_unique<zt::ssh::io::socket_impl_t>(std::move(b)),
                                           zt::ssh::transport::role_t::server, std::move(server_factory),
                                           completion(server));
    // Both handshakes need the context to advance together, so neither is waited for alone; an
    // error from either side ends the wait early.
    if (!run_until(io, [&] { return (client && server) || !error.empty(); }) || !error.empty())
      throw std::runtime_error("no transport pair: " + error);
  }

private:
  // Declared before the transports, the creators are destroyed after them.
  zt::ssh::transport::transport_layer_creator_t client_creator_;
  zt::ssh::transport::transport_layer_creator_t server_creator_;

public:
  transport_t client;
  transport_t server;
};

}  // namespace vx::link::test
