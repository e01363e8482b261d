/*
 * Carries each outgoing connection from TCP connect through the client handshake to a link in the
 * store, then tells everyone who asked for that endpoint. An attempt lives in one map entry keyed
 * by endpoint, which holds its socket, handshake and waiters, and the callbacks carry an iterator
 * to it. Success and failure both end in complete_pending, which erases the entry, so nothing may
 * use the entry after that call.
 */
#include "vx/link/node_connector.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "io/endpoint_text.hpp"

namespace vx::link {
namespace {

template <class... Parts>
void log_debug(const Parts&... parts) {
  util::log_parts(util::log_debug, "Node connector: ", parts...);
}

}  // namespace

node_connector_t::node_connector_t(boost::asio::io_context& io_context,
                                   std::shared_ptr<const credentials_t> credentials, link_store_t& store,
                                   std::chrono::steady_clock::duration handshake_deadline)
    : io_context_(io_context),
      credentials_(std::make_shared<std::shared_ptr<const credentials_t>>(std::move(credentials))),
      store_(store),
      handshake_deadline_(handshake_deadline) {}

node_connector_t::~node_connector_t() = default;

void node_connector_t::set_credentials(credentials_t credentials) {
  *credentials_ = std::make_shared<const credentials_t>(std::move(credentials));
}

void node_connector_t::connect(const boost::asio::ip::tcp::endpoint& endpoint, callback_t callback) {
  // A map iterator stays valid while other entries come and go, so the callbacks below can keep it
  // until their own attempt ends.
  const auto [entry, inserted] = pending_.try_emplace(endpoint, io_context_);
  pending_t& pending = entry->second;
  pending.waiters.push_back(std::move(callback));
  // Someone else's attempt is already under way, and its completion will call this waiter too. Two
  // calls for one endpoint before it finishes give one entry, one socket and two waiters.
  if (!inserted) return;

  boost::system::error_code error;
  pending.socket.open(endpoint.protocol(), error);
  if (error) {
    // Posted rather than called, since on_connected would run the waiter before connect has
    // returned.
    boost::asio::post(io_context_, pending.wrapper.wrap([this, entry = entry, error] { on_connected(entry, error); }));
    return;
  }
  pending.socket.async_connect(endpoint, pending.wrapper.wrap([this, entry = entry](const boost::system::error_code& e) {
    on_connected(entry, e);
  }));
}

void node_connector_t::on_connected(pending_map_t::iterator entry, const boost::system::error_code& error) {
  if (error) return complete_pending(entry, std::make_exception_ptr(boost::system::system_error(error)), {});
  log_debug("connected to server ", io::endpoint_text(entry->first));

  pending_t& pending = entry->second;
  try {
    // The handshake takes over the socket and is kept in the entry, so it lasts until the attempt
    // completes. It gets the slot rather than a record, so that set_credentials reaches later key
    // exchanges.
    pending.handshake = client_handshake_t(
        io_context_, [slot = credentials_] { return *slot; }, std::move(pending.socket),
        pending.wrapper.wrap([this, entry](std::exception_ptr e, node_id_t id, std::unique_ptr<link_t> link) {
          on_handshake_complete(entry, std::move(e), id, std::move(link));
        }),
        handshake_deadline_);
  } catch (const std::exception&) {
    // A handshake that cannot even start fails this attempt only.
    complete_pending(entry, std::current_exception(), {});
  }
}

void node_connector_t::on_handshake_complete(pending_map_t::iterator entry, std::exception_ptr error, node_id_t id,
                                             std::unique_ptr<link_t> link) {
  if (error) return complete_pending(entry, std::move(error), {});
  const std::string id_text = id.to_string();
  log_debug("handshake complete; server node id is ", id_text);
  // Named before it is stored, because ownership moves to the store below.
  link->name = id_text + " " + io::endpoint_text(entry->first);

  // An id is only what a peer states: a link stands in for this one only
  // when this node opened it to the same endpoint. A stranger that connected
  // here, or a node reached elsewhere, claiming the id gets nobody's traffic.
  link_store_t::position_t position;
  // The node id is known only now, and connect does not look in the store, so asking again for an
  // endpoint whose attempt has finished opens a second connection that is found redundant here.
  // One node reached at two endpoints keeps a link for each.
  if (const auto found = store_.find_connected(id, entry->first)) {
    log_debug("already connected to ", id_text, "; dropping redundant connection");
    link->close();
    destroy_later(std::move(link));
    position = *found;
  } else {
    position = store_.add_connected(id, std::move(link), entry->first);
  }
  complete_pending(entry, nullptr, position);
}

// Every waiter gets the same result, in the order they asked. The list is moved out first because
// erasing the entry would destroy it, and the loop then works on locals alone.
void node_connector_t::complete_pending(pending_map_t::iterator entry, std::exception_ptr error,
                                        link_store_t::position_t position) {
  std::list<callback_t> waiters = std::move(entry->second.waiters);
  // From here a waiter that connects to the endpoint again starts afresh.
  pending_.erase(entry);
  for (auto& waiter : waiters) waiter(error, position);
}

void node_connector_t::destroy_later(std::unique_ptr<link_t> link) {
  // A lambda that captured the unique_ptr itself could not be copied; the shared holder makes the
  // handler copyable. The handler ends up as its only owner, so the link is also freed if the
  // handler is destroyed without running.
  auto holder = std::make_shared<std::unique_ptr<link_t>>(std::move(link));
  boost::asio::post(io_context_, [holder] { holder->reset(); });
}

}  // namespace vx::link
