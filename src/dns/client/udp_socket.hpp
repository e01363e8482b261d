#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns/bytes.hpp"
#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zt::dns::client {

// One datagram socket shared by many queries to many servers. Sends go out
// one at a time in call order; replies are matched by id, sender and
// question; a query is re-sent with the same bytes after each time-out until
// its attempts are spent. A query holds its id towards its server here from
// its send until its end, re-sends included. One that enters under an id
// held towards its server draws another if it has not gone out yet, else
// waits for the id; so no two queries here can take each other's reply.
// Queued sends and pending queries hold the transport; the receive and the
// time-out timer do not.
class udp_socket_t : public std::enable_shared_from_this<udp_socket_t> {
public:
  // Opens the socket (AF_INET or AF_INET6); a socket that cannot be opened
  // throws the system error.
  static std::shared_ptr<udp_socket_t> create(boost::asio::io_context& io, int family, const settings_t& settings);

  // `attempt` counts the re-sends already made. A query that keeps an id
  // another query holds towards the same server goes out once that one has
  // ended, in arrival order.
  void async_query(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                   std::uint64_t attempt, query_callback_t callback);

  // Outstanding operations complete with operation_aborted, later sends with
  // EBADF.
  void close();
  // Completes every pending query with `ec`, in id order.
  void fail_all(const boost::system::error_code& ec);

  static constexpr std::size_t receive_size = 16384;

private:
  using completion_t = std::function<void(const boost::system::error_code&)>;
  // Replies are matched by id and sender, so an id is held per server.
  using key_t = std::pair<std::uint16_t, boost::asio::ip::udp::endpoint>;
  // Orders keys by id, then server in the endpoint's own order, read from
  // the socket address's fields: the endpoint's operator< builds address
  // objects on every compare, and keys are compared many times per query.
  struct key_less_t {
    bool operator()(const key_t& a, const key_t& b) const;
  };

  struct send_t {
    boost::asio::ip::udp::endpoint server;
    std::shared_ptr<query_t> query;
    completion_t done;
  };
  struct waiting_t {
    std::shared_ptr<query_t> query;
    std::uint64_t attempt;
    query_callback_t callback;
  };
  struct pending_t {
    std::shared_ptr<query_t> query;
    completion_t done;
    // Tells this wait's end from a later wait under the same id.
    std::uint64_t serial;
  };

  udp_socket_t(boost::asio::io_context& io, const settings_t& settings);

  // Queues the send of a query that holds `key`.
  void queue_send(const key_t& key, std::shared_ptr<query_t> query, std::uint64_t attempt,
                  query_callback_t callback);
  // The query holding `key` has ended: the first one waiting for it goes out.
  void release(const key_t& key);
  void do_send();
  void on_send(const boost::system::error_code& ec);
  void on_sent(const key_t& key, std::shared_ptr<query_t> query, std::uint64_t attempt, query_callback_t callback);
  void arm_timer();
  void on_timer();
  void do_receive();
  void on_receive(const boost::system::error_code& ec, std::size_t size);

  boost::asio::io_context& io_;
  const settings_t settings_;
  boost::asio::ip::udp::socket socket_;
  std::deque<send_t> sends_;
  using clock_t = boost::asio::steady_timer::clock_type;
  struct deadline_t {
    clock_t::time_point at;
    key_t key;
    std::uint64_t serial;
  };

  // Every id held here, by a queued send or a pending query, and the queries
  // that wait for one (rare: only a query that has gone out keeps its id),
  // each key's in arrival order.
  std::set<key_t, key_less_t> held_;
  std::multimap<key_t, waiting_t, key_less_t> waiting_;
  std::map<key_t, pending_t, key_less_t> pending_;
  std::uint64_t serial_ = 0;
  // In the order of the waits, which is the order of their ends. The timer
  // waits exactly while this is not empty.
  std::deque<deadline_t> deadlines_;
  boost::asio::steady_timer timer_;
  bytes_t receive_buffer_;
  bytes_t datagram_;
  boost::asio::ip::udp::endpoint sender_;
  bool receiving_ = false;
};

}  // namespace zt::dns::client
