#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/transport_layer.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// The accepting side's authentication policy on top of the SSH server
// authentication: user "kolbe" for "ssh-connection" by "publickey" with any
// RSA key whose signature verifies (the client's id is derived from the key),
// or by the id exchange (the client states its id; offered only when this
// node has an id). A client whose id exchange says that it proves a key next
// is answered with partial success until it has, and its stated id stays its
// own; any other accepted id exchange is answered with SUCCESS, as nodes that
// prove no key expect. At most five failed attempts.
class server_auth_t {
public:
  // Called once: (null, client id, transport) or (error, 0, null). Never
  // called from inside the SSH library, so the owner may release this handle there.
  using done_t = std::function<void(std::exception_ptr error, node_id_t client_id,
                                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport)>;

  static constexpr int max_attempts = 5;
  // Requests of "publickey" (questions about a key included) and of the id
  // exchange in one authentication: an honest node makes three. Answers
  // such as partial success or PK_OK count as no failed attempt, so without
  // this a client could go on asking until the handshake's deadline. Past
  // it every such request fails as an attempt.
  static constexpr int max_requests = 32;

  server_auth_t() noexcept;
  // Starts at once.
  server_auth_t(boost::asio::io_context& io_context, node_id_t own_id,
                std::unique_ptr<zt::ssh::transport::transport_layer_t> transport, done_t done);
  server_auth_t(server_auth_t&&) noexcept;
  server_auth_t& operator=(server_auth_t&&) noexcept;
  // Abandons an authentication in progress: its transport goes with it and
  // done is not called.
  ~server_auth_t();

  // The fingerprint (key_fingerprint) of the key the client proved; empty
  // while it has proved none, and for a client linked on its stated id
  // alone. Read once done has been called.
  const std::string& peer_key() const noexcept;

  class impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

}  // namespace vx::link
