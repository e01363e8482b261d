/*
 * Drives the part of a handshake that both sides share. start arms the deadline and creates the
 * transport, on_transport passes it to the derived side, and that side returns it through
 * on_authenticated, which stacks connection and link on it. Failure, success and timeout all meet
 * in finish, which reports only the first outcome to reach it.
 */
#include "vx/link/handshake_base.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/log_sink.hpp"
#include "ssh/connection.hpp"
#include "ssh/socket_impl.hpp"
#include "vx/link/handshake_error.hpp"

namespace vx::link {

handshake_base_t::handshake_base_t(boost::asio::io_context& io_context, done_t done,
                                   std::chrono::steady_clock::duration deadline)
    : io_context_(io_context),
      creator_(std::make_unique<zt::ssh::transport::transport_layer_creator_t>(io_context)),
      done_(std::move(done)),
      deadline_(deadline),
      deadline_timer_(io_context) {}

handshake_base_t::~handshake_base_t() = default;

void handshake_base_t::start(boost::asio::ip::tcp::socket socket, zt::ssh::transport::role_t role,
                             zt::ssh::transport::transport_layer_creator_t::algo_factory_getter_t algo_factory,
                             std::shared_ptr<zt::ssh::io::output_meter_t> output_meter) {
  // Armed before the transport starts, so a single deadline covers both the key exchange and the
  // authentication.
  deadline_timer_.expires_after(deadline_);
  // Cancelling the timer in finish also completes this wait, with an error, and that must not
  // count as a timeout.
  deadline_timer_.async_wait(wrap([this](const boost::system::error_code& error) {
    if (!error) on_deadline();
  }));
  auto tcp_socket = std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket));
  creator_->set_output_meter(std::move(output_meter));
  creator_->create_transport_layer(
      std::make_unique<zt::ssh::io::socket_impl_t>(std::move(tcp_socket)), role, std::move(algo_factory),
      wrap([this](const zt::ssh::exception_t* error, std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) {
        on_transport(error, std::move(layer));
      }));
}

void handshake_base_t::on_transport(const zt::ssh::exception_t* error,
                                    std::unique_ptr<zt::ssh::transport::transport_layer_t> layer) {
  // The error is only lent by pointer, so the exception is built now, in the capture, and not when
  // the posted call runs.
  if (error != nullptr) {
    // Inside the creator's own call: the owner, who may destroy this
    // handshake when it hears the outcome, hears it in a later turn.
    boost::asio::post(io_context_, wrap([this, failure = make_handshake_error(*error)] {
                        finish(failure, node_id_t(), nullptr);
                      }));
    return;
  }
  if (util::log_enabled(util::log_debug)) util::log_sink(util::log_debug, "Transport layer created successfully");
  on_transport_ready(std::move(layer));
}

void handshake_base_t::on_authenticated(std::exception_ptr error, node_id_t peer_id,
                                        std::unique_ptr<zt::ssh::transport::transport_layer_t> transport,
                                        const std::string& peer_key) {
  if (error) {
    // Destroying the transport disconnects the peer.
    transport.reset();
    // Reported after the transport has gone, so the owner hears of the failure when the connection
    // is already down.
    finish(std::move(error), node_id_t(), nullptr);
    return;
  }
  // Ownership nests from here on: the link holds the connection, which holds the transport.
  auto connection = std::make_unique<zt::ssh::connection::connection_t>(io_context_, std::move(transport));
  auto link = std::make_unique<link_t>(io_context_, std::move(connection));
  link->peer_key = peer_key;
  finish(nullptr, peer_id, std::move(link));
}

void handshake_base_t::on_deadline() {
  // Whatever stage the peer stalled in goes now, and with it the socket.
  drop_authentication();
  // This runs from the timer and not from a callback of the creator, so the creator can be
  // destroyed directly.
  creator_.reset();
  finish(make_handshake_timeout(deadline_), node_id_t(), nullptr);
}

void handshake_base_t::finish(std::exception_ptr error, node_id_t peer_id, std::unique_ptr<link_t> link) {
  deadline_timer_.cancel();
  // Emptying done_ first makes a second finish silent, such as one from a deadline handler already
  // queued when the timer was cancelled. The local copy also keeps the function alive if the owner
  // destroys this object during the call.
  done_t done = std::exchange(done_, nullptr);
  // Last: the owner may destroy this handshake inside the call.
  if (done) done(std::move(error), peer_id, std::move(link));
}

}  // namespace vx::link
