#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/service.hpp"
#include "vexad_config.pb.h"
#include "vx/link/credentials.hpp"
#include "vx/link/node_acceptor.hpp"

namespace vx::service {

class pki_t;
class link_store_t;

// Incoming node links on listen_address. Every reload keeps, replaces or drops
// the listener as the address says, and hands new handshakes, and the later
// key exchanges of incoming links, the host keys the PKI service holds now.
class node_acceptor_t : public vx::util::service_t {
public:
  node_acceptor_t(boost::asio::io_context& io_context, const zt::VexaDConfig& config, pki_t& pki,
                  link_store_t& link_store,
                  std::chrono::steady_clock::duration handshake_deadline =
                      vx::link::server_handshake_t::default_deadline);
  ~node_acceptor_t() override;

  // An address that is not a TCP endpoint (empty, port 0 or above 65535)
  // throws "tcp endpoint cast" with EC_INVALID_ARGUMENT, a text that is no
  // address throws the parse error; both change nothing. A listener that
  // cannot be opened throws its step's error.
  void reload() override;

  // Empty exactly while the node does not accept peers.
  const vx::link::node_acceptor_t* listener() const noexcept { return listener_.get(); }

  // This node's id and the PKI service's keys (shared) and certificate chain.
  static std::shared_ptr<const vx::link::server_credentials_t> make_credentials(const pki_t& pki,
                                                                               const link_store_t& link_store);

private:
  // Shared with every handshake and incoming link, so that they see the
  // record of the last reload, and an empty one once the node stops listening.
  using credentials_slot_t = std::shared_ptr<std::shared_ptr<const vx::link::server_credentials_t>>;

  boost::asio::io_context& io_context_;
  const zt::VexaDConfig& config_;
  pki_t& pki_;
  link_store_t& link_store_;
  std::unique_ptr<vx::link::node_acceptor_t> listener_;
  boost::asio::ip::tcp::endpoint listen_endpoint_;
  credentials_slot_t credentials_;
  std::chrono::steady_clock::duration handshake_deadline_;
};

}  // namespace vx::service
