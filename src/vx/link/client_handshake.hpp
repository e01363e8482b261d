#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ssh/algo_factory.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// The connecting side of a new node link: the SSH transport as the client
// with exactly one host-key algorithm, chosen from the credentials at every
// key exchange, then the node authentication, the connection layer and a
// link on top. Reports exactly one outcome, unless the handle is destroyed
// first (which drops the connection and reports nothing).
//
// Certificate mode (trusted certificates present): the server's GOST
// certificate chain must lead to them and its leaf must name the node key
// usage. "ssh-rsa" mode otherwise: any RSA host key whose signature verifies
// is accepted; there is no place in the configuration for pinned keys, so
// certificate mode is the one that authenticates the server.
class client_handshake_t {
public:
  using credentials_t = client_credentials_t;
  // Asked once at construction (node id and RSA key for authentication) and
  // at every key exchange of the connection (the mode); may return an empty pointer.
  using credentials_getter_t = std::function<std::shared_ptr<const credentials_t>()>;
  // (null, the server's node id, the link, neither started nor named) or
  // (the error, 0, null). The owner may destroy the handle inside the call.
  using done_t = std::function<void(std::exception_ptr error, node_id_t server_id, std::unique_ptr<link_t> link)>;

  // From the TCP connection to an authenticated link; a server that stays
  // silent or stalls is dropped then.
  static constexpr std::chrono::seconds default_deadline{60};

  client_handshake_t() noexcept;
  client_handshake_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                     boost::asio::ip::tcp::socket socket, done_t done,
                     std::chrono::steady_clock::duration deadline = default_deadline);
  client_handshake_t(client_handshake_t&&) noexcept;
  client_handshake_t& operator=(client_handshake_t&&) noexcept;
  ~client_handshake_t();

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

  class impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

// The client registry for one key exchange: the default algorithms and one
// host-key verifier. Its trust objects write the identity they derive from
// the server's key into server_id while that still exists. Trusted
// certificates that are not PEM make the verifier's maker throw the SSH
// library's error, which ends only this connection's key exchange.
std::shared_ptr<zt::ssh::transport::algo_factory_t> make_algo_factory(
    boost::asio::io_context& io_context, const client_handshake_t::credentials_getter_t& credentials,
    const std::weak_ptr<node_id_t>& server_id);

}  // namespace vx::link
