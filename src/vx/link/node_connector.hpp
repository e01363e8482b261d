#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/callback_wrapper.hpp"
#include "vx/link/client_handshake.hpp"
#include "vx/link/link.hpp"
#include "vx/link/link_store.hpp"
#include "vx/link/node_id.hpp"

namespace vx::link {

// Makes outgoing links: connects to a peer node's TCP endpoint, runs the
// client handshake, names the link and stores it, unless the store already
// holds a link this node opened to that endpoint for the node the handshake
// revealed; then the new connection is dropped and the stored link is used.
// Callers asking for one endpoint while an attempt is under way share that
// attempt. Nothing is retried here.
class node_connector_t {
public:
  using credentials_t = client_handshake_t::credentials_t;
  // (null, the link to use) or (the error, an empty position). Called once,
  // never inside connect, and not at all once the connector is gone.
  using callback_t = std::function<void(std::exception_ptr error, link_store_t::position_t link)>;

  node_connector_t(boost::asio::io_context& io_context, std::shared_ptr<const credentials_t> credentials,
                   link_store_t& store,
                   std::chrono::steady_clock::duration handshake_deadline = client_handshake_t::default_deadline);
  // Pending attempts go without calling their waiters.
  ~node_connector_t();
  node_connector_t(const node_connector_t&) = delete;
  node_connector_t& operator=(const node_connector_t&) = delete;

  // For handshakes started from now on and for the later key exchanges of
  // every link this connector made; a handshake under way keeps its record.
  void set_credentials(credentials_t credentials);

  void connect(const boost::asio::ip::tcp::endpoint& endpoint, callback_t callback);

  // Attempts under way, for tests and diagnostics.
  std::size_t pending_count() const noexcept { return pending_.size(); }

private:
  struct pending_t {
    explicit pending_t(boost::asio::io_context& io_context) : socket(io_context) {}

    util::callback_wrapper_t wrapper;
    boost::asio::ip::tcp::socket socket;
    client_handshake_t handshake;
    std::list<callback_t> waiters;
  };
  using pending_map_t = std::map<boost::asio::ip::tcp::endpoint, pending_t>;
  // The record a handshake and its link's later key exchanges ask for. Shared
  // with them, so a link that outlives the connector still finds a record.
  using credentials_slot_t = std::shared_ptr<std::shared_ptr<const credentials_t>>;

  void on_connected(pending_map_t::iterator entry, const boost::system::error_code& error);
  void on_handshake_complete(pending_map_t::iterator entry, std::exception_ptr error, node_id_t id,
                             std::unique_ptr<link_t> link);
  void complete_pending(pending_map_t::iterator entry, std::exception_ptr error, link_store_t::position_t position);
  // The link goes in a later turn, after the handshake that made it has returned.
  void destroy_later(std::unique_ptr<link_t> link);

  boost::asio::io_context& io_context_;
  credentials_slot_t credentials_;
  link_store_t& store_;
  std::chrono::steady_clock::duration handshake_deadline_;
  pending_map_t pending_;
};

}  // namespace vx::link
