#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "ssh/transport_layer.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/private_key.hpp"

namespace vx::link {

// The connecting side's authentication: user "kolbe" for "ssh-connection";
// "none" first to learn the server's methods, then the id exchange when the
// server offers it and this node has an id, then "publickey" with the RSA key
// when offered and present: after an id exchange that failed, or that the
// server answered with partial success because it wants a key proved too.
// Each method at most once.
class client_auth_t {
public:
  struct credentials_t {
    node_id_t node_id;
    // May be empty.
    std::shared_ptr<vx::pki::x509::private_key_t> rsa_key;
  };

  // Called once: (null, the server's stated id or 0, transport) or (error, 0,
  // the transport when the SSH library handed one back). Never called from
  // inside the SSH library, so the owner may release this handle there.
  using done_t = std::function<void(std::exception_ptr error, node_id_t server_id,
                                    std::unique_ptr<zt::ssh::transport::transport_layer_t> transport)>;

  client_auth_t() noexcept;
  // Starts the first attempt at once.
  client_auth_t(boost::asio::io_context& io_context, credentials_t credentials,
                std::unique_ptr<zt::ssh::transport::transport_layer_t> transport, done_t done);
  client_auth_t(client_auth_t&&) noexcept;
  client_auth_t& operator=(client_auth_t&&) noexcept;
  // Abandons an authentication in progress: its transport goes with it and
  // done is not called.
  ~client_auth_t();

  class impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

}  // namespace vx::link
