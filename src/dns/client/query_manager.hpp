#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/client/ns_set.hpp"
#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"
#include "dns/client/tcp_socket.hpp"
#include "dns/client/udp_socket.hpp"

namespace zt::dns::client {

// The client's entry point: asks the servers of a set one after the other
// until one gives an answer other than a server failure, over UDP and, for a
// truncated answer, over TCP to the same server. Owns per address family a
// pool of UDP transports used in turn and one TCP connection per server.
class query_manager_t : public std::enable_shared_from_this<query_manager_t> {
public:
  static std::shared_ptr<query_manager_t> create(boost::asio::io_context& io, const settings_t& settings);

  // Applies at once to the manager's own decisions and to transports made
  // later. udp_sockets, ipv4 and ipv6 must keep their values from create().
  void set_settings(const settings_t& settings);

  // The set form: the manager and the set live until the callback has run.
  // An empty set completes with EINVAL after this call returns; a successful
  // answer with a failing rcode completes with that rcode's error. A UDP
  // transport that cannot be opened for the first server throws.
  void async_query(std::shared_ptr<ns_set_t> servers, std::shared_ptr<query_t> query, query_callback_t callback);
  // One server; the caller keeps the manager alive.
  void async_query(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                   query_callback_t callback);
  // The servers of a non-empty range of a set, in order; the caller keeps the
  // manager and the set alive.
  void async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last, std::shared_ptr<query_t> query,
                   query_callback_t callback);

  // Closes and drops every transport; queries in flight see their current
  // attempt fail and go on to their next server over new transports.
  void stop();
  // stop(), and every later attempt fails at once with operation_aborted, so
  // the queries in flight end without opening anything: for an owner that
  // goes away and wants the event loop to run out of work.
  void shutdown();

private:
  struct family_t {
    std::uint64_t counter = 0;
    std::vector<std::shared_ptr<udp_socket_t>> udp_pool;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<tcp_socket_t>, endpoint_less_t> tcp;
  };

  query_manager_t(boost::asio::io_context& io, const settings_t& settings);

  void range_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last, std::shared_ptr<query_t> query,
                   query_callback_t callback, bool first_server);
  void server_query(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                    query_callback_t callback, bool first_server);
  // A socket that cannot be opened throws when `raise` is set, else it is
  // that server's error.
  void udp_query(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                 query_callback_t callback, bool raise = true);
  void tcp_query(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                 query_callback_t callback);
  bool family_on(const boost::asio::ip::udp::endpoint& server) const;
  family_t& family(const boost::asio::ip::udp::endpoint& server);

  boost::asio::io_context& io_;
  settings_t settings_;
  family_t v4_;
  family_t v6_;
  bool shut_down_ = false;
};

}  // namespace zt::dns::client
