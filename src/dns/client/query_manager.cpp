/*
 * Carries a query through a chain of nested callbacks: range_query chooses the server,
 * server_query the transport, and udp_query or tcp_query hands it to a socket. Each layer wraps
 * the caller's callback in one of its own, which either starts another attempt or passes the
 * result outwards. The wrappers hold a bare pointer to the manager; only the set form of
 * async_query adds a shared reference. Sockets are opened when first needed and stay in v4_ or v6_
 * for later queries.
 */
#include "dns/client/query_manager.hpp"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zt::dns::client {

namespace asio = boost::asio;
using boost::system::error_code;

query_manager_t::query_manager_t(asio::io_context& io, const settings_t& settings) : io_(io), settings_(settings) {
  // The slots start out null and are filled by udp_query; a family that is off gets none.
  v4_.udp_pool.resize(settings.ipv4 ? settings.udp_sockets : 0);
  v6_.udp_pool.resize(settings.ipv6 ? settings.udp_sockets : 0);
}

std::shared_ptr<query_manager_t> query_manager_t::create(asio::io_context& io, const settings_t& settings) {
  return std::shared_ptr<query_manager_t>(new query_manager_t(io, settings));
}

void query_manager_t::set_settings(const settings_t& settings) { settings_ = settings; }

bool query_manager_t::family_on(const asio::ip::udp::endpoint& server) const {
  return server.address().is_v4() ? settings_.ipv4 : settings_.ipv6;
}

query_manager_t::family_t& query_manager_t::family(const asio::ip::udp::endpoint& server) {
  return server.address().is_v4() ? v4_ : v6_;
}

void query_manager_t::async_query(std::shared_ptr<ns_set_t> servers, std::shared_ptr<query_t> query,
                                  query_callback_t callback) {
  if (!servers || servers->empty()) {
    post_completion(io_, std::move(query), std::move(callback), system_error_code(EINVAL));
    return;
  }
  const auto first = servers->begin();
  const auto last = servers->end();
  // Holding the manager and the set here keeps the inner callbacks' pointer and the set iterators
  // valid until the last attempt has ended.
  auto done = [self = shared_from_this(), servers, callback = std::move(callback)](
                  const std::shared_ptr<query_t>& q, const error_code& ec) {
    // Transport errors pass unchanged. Only this form turns a failing rcode into an error; the
    // other two report success and leave the rcode in the response.
    if (ec || q->response.rcode == ERR_OK)
      callback(q, ec);
    else
      callback(q, make_error_code(q->response.rcode));
  };
  range_query(first, last, std::move(query), std::move(done), true);
}

void query_manager_t::async_query(const asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                                  query_callback_t callback) {
  server_query(server, std::move(query), std::move(callback), true);
}

void query_manager_t::async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last,
                                  std::shared_ptr<query_t> query, query_callback_t callback) {
  range_query(first, last, std::move(query), std::move(callback), true);
}

void query_manager_t::range_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last,
                                  std::shared_ptr<query_t> query, query_callback_t callback, bool first_server) {
  // The next server is settled before this one is asked, passing over families that are switched
  // off. The first server is not tested here: if its family is off, udp_query reports an error and
  // the chain moves on.
  auto next = std::next(first);
  while (next != last && !family_on(*next)) ++next;
  auto done = [this, next, last, callback = std::move(callback)](const std::shared_ptr<query_t>& q,
                                                                const error_code& ec) mutable {
    // A name that does not exist is an answer and ends the chain; only an error or a server
    // failure leads to the next server. The last server's result is passed on whatever it is.
    if (next != last && (ec || q->response.rcode == ERR_SERVER_FAILURE)) {
      range_query(next, last, q, std::move(callback), false);
      return;
    }
    callback(q, ec);
  };
  server_query(*first, std::move(query), std::move(done), first_server);
}

void query_manager_t::server_query(const asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                                   query_callback_t callback, bool first_server) {
  auto done = [this, server, callback = std::move(callback)](const std::shared_ptr<query_t>& q,
                                                            const error_code& ec) mutable {
    // The TCP result goes straight to the outer callback, so truncation is looked at only once per
    // server, while a TCP error can still move a range on to its next server.
    if (!ec && (q->response.flags & flag_tc) != 0 && settings_.tcp_on_truncation) {
      tcp_query(server, q, std::move(callback));
      return;
    }
    callback(q, ec);
  };
  udp_query(server, std::move(query), std::move(done), first_server);
}

void query_manager_t::udp_query(const asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                                query_callback_t callback, bool raise) {
  if (shut_down_) {
    post_completion(io_, std::move(query), std::move(callback), asio::error::operation_aborted);
    return;
  }
  family_t& f = family(server);
  // A pool left empty at creation cannot serve a family switched on later.
  if (!family_on(server) || f.udp_pool.empty()) {
    // Completes within this call, so a range has already begun on its next server when it returns.
    callback(query, system_error_code(ENOPROTOOPT));
    return;
  }
  // The sockets take turns: with three slots and a counter of 0, the queries use slots 1, 2, 0 and
  // then 1 again. The divisor is the pool's own size, not the setting, so the index stays in
  // range.
  const std::size_t index = static_cast<std::size_t>((f.counter + 1) % f.udp_pool.size());
  f.counter = index;
  auto& slot = f.udp_pool[index];
  if (!slot) {
    try {
      slot = udp_socket_t::create(io_, server.address().is_v4() ? AF_INET : AF_INET6, settings_);
    } catch (const boost::system::system_error& e) {
      // Inside the event loop, on the way to a later server, it is that
      // server's error; the slot is filled by a later query.
      if (raise) throw;
      post_completion(io_, std::move(query), std::move(callback), e.code());
      return;
    }
  }
  slot->async_query(server, std::move(query), 0, std::move(callback));
}

void query_manager_t::tcp_query(const asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                                query_callback_t callback) {
  if (shut_down_) {
    post_completion(io_, std::move(query), std::move(callback), asio::error::operation_aborted);
    return;
  }
  if (!family_on(server)) {
    callback(query, system_error_code(ENOPROTOOPT));
    return;
  }
  auto& connections = family(server).tcp;
  if (const auto it = connections.find(server); it != connections.end()) {
    it->second->async_query(std::move(query), std::move(callback));
    return;
  }
  // Dropping a connection that is no longer open is tried first, since it costs no working one.
  // The loop has to end after the erase, which invalidates its iterator.
  if (connections.size() > settings_.tcp_connections) {
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!it->second->is_open()) {
        connections.erase(it);
        break;
      }
    }
  }
  if (connections.size() > settings_.tcp_connections) {
    // The remainder lies between 0 and size - 1, so the iterator always points at an entry; the
    // map cannot be empty here because its size exceeds an unsigned setting.
    auto victim = std::next(connections.begin(), static_cast<long>(static_cast<std::size_t>(std::rand()) %
                                                                   connections.size()));
    victim->second->close();
    connections.erase(victim);
  }
  auto connection = tcp_socket_t::create(io_, asio::ip::tcp::endpoint(server.address(), server.port()), settings_);
  // Listed before its first query so that later truncated answers from this server share the
  // connection; the local pointer keeps it alive for the call below.
  connections.emplace(server, connection);
  connection->async_query(std::move(query), std::move(callback));
}

void query_manager_t::stop() {
  for (family_t* f : {&v4_, &v6_}) {
    // The pools keep their length and only lose their sockets, so a query made after stop() opens
    // new ones.
    f->counter = 0;
    for (auto& slot : f->udp_pool) {
      if (slot) slot->close();
      slot.reset();
    }
    for (auto& [server, connection] : f->tcp) connection->close();
    f->tcp.clear();
  }
}

void query_manager_t::shutdown() {
  // Set before the transports close, so that a query moving on because of the closing meets the
  // flag instead of opening a new socket.
  shut_down_ = true;
  stop();
}

}  // namespace zt::dns::client
