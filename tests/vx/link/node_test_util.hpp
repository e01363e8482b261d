#pragma once

// Whole nodes of the link layer in one process: each has its own link store,
// node id and credentials, a node acceptor on loopback and a node connector,
// all on one event loop. A connect's outcome is recorded for the test to check.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link
#include "vx/link/link_store.hpp"
#include "vx/link/node_acceptor.hpp"
#include "vx/link/node_connector.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link::test {

// Host keys of the test PKI by mode: "ssh-rsa" offers the RSA key only,
// "gost" the node certificate key first and the RSA key too.
struct node_keys_t {
  std::string rsa_key;
  std::string gost_key;
  std::string gost_chain;
  // Trusted certificates of the connecting side; empty: "ssh-rsa" mode.
  std::string ca;
};

inline const node_keys_t rsa_keys{"rsa.key", "", "", ""};
inline const node_keys_t gost_keys{"rsa.key", "gost-node.key", "gost-node-chain.crt", "gost-ca.crt"};

class node_t {
public:
  node_t(boost::asio::io_context& io, node_id_t id, const node_keys_t& keys = rsa_keys,
         std::chrono::steady_clock::duration deadline = server_handshake_t::default_deadline)
      : io_(io),
        id_(id),
        ca_(keys.ca),
        server_credentials_(server_credentials(id, keys.rsa_key, keys.gost_key, keys.gost_chain)),
        store(io),
        connector(io, client_credentials(id, keys.ca), store, deadline),
        deadline_(deadline) {}

  // Listens on the address (port 0: any free port).
  void listen(const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback(),
              unsigned short port = 0, const startup_limits_t& limits = {},
              const accepted_link_limits_t& link_limits = {}) {
    acceptor = std::make_unique<node_acceptor_t>(
        io_, [this] { return server_credentials_; }, store, boost::asio::ip::tcp::endpoint(address, port), deadline_,
        limits, link_limits);
  }

  boost::asio::ip::tcp::endpoint endpoint() const {
    auto endpoint = acceptor->local_endpoint();
    if (endpoint.address().is_unspecified()) endpoint.address(boost::asio::ip::address_v4::loopback());
    return endpoint;
  }

  node_id_t id() const { return id_; }

  // The key this node proves on the links it opens, as the daemon proves its
  // link key; the test PKI's "rsa-other.key" until set.
  void set_link_key(std::shared_ptr<vx::pki::x509::private_key_t> key) {
    client_credentials_t record = *client_credentials(id_, ca_);
    record.rsa_key = std::move(key);
    connector.set_credentials(std::move(record));
  }

private:
  boost::asio::io_context& io_;
  node_id_t id_;
  std::string ca_;
  std::shared_ptr<const server_credentials_t> server_credentials_;

public:
  link_store_t store;
  node_connector_t connector;
  std::unique_ptr<node_acceptor_t> acceptor;

private:
  std::chrono::steady_clock::duration deadline_;
};

// What one connect callback received.
struct connect_outcome_t {
  int calls = 0;
  std::exception_ptr error;
  link_store_t::position_t position;

  bool done() const { return calls > 0; }
  std::string what() const { return error ? vx::util::exception_text(error) : std::string(); }
  std::optional<boost::system::error_code> code() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (...) {
    }
    return std::nullopt;
  }

  node_connector_t::callback_t recorder() {
    return [this](std::exception_ptr e, link_store_t::position_t p) {
      ++calls;
      error = std::move(e);
      position = p;
    };
  }
};

}  // namespace vx::link::test
