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
// node has an id) followed by "publickey": a stated id is answered with
// partial success until the client has proved a key, and then stays the
// client's id. At most five failed attempts.
class server_auth_t {
public:
  // Called once: (null, client id, transport) or (error, 0, null). Never
  // called from inside the SSH library, so the owner may release this handle there.
  using done_t = std::function<void(std::exception_ptr error, node_id_t client_id,
                                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport)>;

  static constexpr int max_attempts = 5;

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
  // while it has proved none. Read once done has been called.
  const std::string& peer_key() const noexcept;

  class impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

}  // namespace vx::link
