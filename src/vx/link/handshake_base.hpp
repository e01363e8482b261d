#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/callback_wrapper.hpp"
#include "ssh/transport_layer_creator.hpp"
#include "vx/link/link.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// The steps both sides of a new node link share: the deadline, the SSH
// transport, the link on top of an authenticated transport and the single
// report of the outcome. A side adds its node authentication between the
// transport and the link.
class handshake_base_t : private util::callback_wrapper_t {
public:
  // (null, the peer's node id, the link) or (the error, 0, null).
  using done_t = std::function<void(std::exception_ptr error, node_id_t peer_id, std::unique_ptr<link_t> link)>;

  handshake_base_t(const handshake_base_t&) = delete;
  handshake_base_t& operator=(const handshake_base_t&) = delete;

protected:
  handshake_base_t(boost::asio::io_context& io_context, done_t done, std::chrono::steady_clock::duration deadline);
  ~handshake_base_t();

  // Arms the deadline and starts the SSH transport over the socket; the
  // transport, once up, goes to on_transport_ready.
  void start(boost::asio::ip::tcp::socket socket, zt::ssh::transport::role_t role,
             zt::ssh::transport::transport_layer_creator_t::algo_factory_getter_t algo_factory,
             std::shared_ptr<zt::ssh::io::output_meter_t> output_meter = nullptr);

  // Ends the handshake with the outcome of the node authentication: on
  // success the link over the transport, named by peer_id, with the
  // fingerprint of the key the peer proved, if any, as its party.
  void on_authenticated(std::exception_ptr error, node_id_t peer_id,
                        std::unique_ptr<zt::ssh::transport::transport_layer_t> transport,
                        const std::string& peer_key = {});

  // The side starts its node authentication over the transport.
  virtual void on_transport_ready(std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) = 0;
  // The deadline ran out: the side drops its node authentication, if any.
  virtual void drop_authentication() = 0;

  using callback_wrapper_t::wrap;

  boost::asio::io_context& io_context_;

private:
  void on_transport(const zt::ssh::exception_t* error, std::unique_ptr<zt::ssh::transport::transport_layer_t> layer);
  void on_deadline();
  void finish(std::exception_ptr error, node_id_t peer_id, std::unique_ptr<link_t> link);

  std::unique_ptr<zt::ssh::transport::transport_layer_creator_t> creator_;
  done_t done_;
  const std::chrono::steady_clock::duration deadline_;
  boost::asio::steady_timer deadline_timer_;
};

}  // namespace vx::link
