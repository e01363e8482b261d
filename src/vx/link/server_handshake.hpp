#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ssh/algo_factory.hpp"
#include "ssh/buffered_io.hpp"
#include "vx/link/credentials.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// The accepting side of a new node link: the SSH transport as the server with
// this node's host keys, the node authentication policy, then the connection
// layer and a link on top. Reports exactly one outcome, unless the handle is
// destroyed first (which drops the connection and reports nothing).
class server_handshake_t {
public:
  using credentials_t = server_credentials_t;
  // Asked once at construction (for the node id) and at every key exchange
  // of the connection (for the host keys); may return an empty pointer.
  using credentials_getter_t = std::function<std::shared_ptr<const credentials_t>()>;
  // (null, the client's node id, the link, neither started nor named) or
  // (the error, 0, null). The owner may destroy the handle inside the call.
  using done_t = std::function<void(std::exception_ptr error, node_id_t client_id, std::unique_ptr<link_t> link)>;

  // From the TCP connection to an authenticated link; a peer that stays
  // silent or stalls is dropped then.
  static constexpr std::chrono::seconds default_deadline{60};

  server_handshake_t() noexcept;
  // The output meter, if any, counts the connection's output from its start
  // (output_meter_t).
  server_handshake_t(boost::asio::io_context& io_context, credentials_getter_t credentials,
                     boost::asio::ip::tcp::socket socket, done_t done,
                     std::chrono::steady_clock::duration deadline = default_deadline,
                     std::shared_ptr<zt::ssh::io::output_meter_t> output_meter = nullptr);
  server_handshake_t(server_handshake_t&&) noexcept;
  server_handshake_t& operator=(server_handshake_t&&) noexcept;
  ~server_handshake_t();

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

  class impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

// The server registry for one key exchange: the default algorithms and the
// host keys of the credentials the getter returns now, the GOST certificate
// key first, then "ssh-rsa". Without a record or keys it offers no host key,
// so that key exchange fails with "No common key exchange algorithm". A
// certificate file that does not fit the GOST key throws the SSH library's
// error, which ends only this connection's key exchange.
std::shared_ptr<zt::ssh::transport::algo_factory_t> make_server_algo_factory(
    boost::asio::io_context& io_context, const server_handshake_t::credentials_getter_t& credentials);

}  // namespace vx::link
