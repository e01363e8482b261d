#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns/bytes.hpp"
#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zt::dns::client {

// One datagram socket shared by many queries to many servers. Sends go out
// one at a time in call order; replies are matched by id and sender; a query
// is re-sent with the same bytes after each time-out until its attempts are
// spent. A query holds its id here from its send until its end, re-sends
// included; a query that drew an id held here waits for it, so that no reply
// can answer the wrong query. Queued sends and pending queries hold the
// transport; the receive and the time-out timer do not.
class udp_socket_t : public std::enable_shared_from_this<udp_socket_t> {
public:
  // Opens the socket (AF_INET or AF_INET6); a socket that cannot be opened
  // throws the system error.
  static std::shared_ptr<udp_socket_t> create(boost::asio::io_context& io, int family, const settings_t& settings);

  // `attempt` counts the re-sends already made. A query whose id another
  // query holds here goes out once that one has ended, in arrival order.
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

  struct send_t {
    boost::asio::ip::udp::endpoint server;
    std::shared_ptr<query_t> query;
    completion_t done;
  };
  struct waiting_t {
    boost::asio::ip::udp::endpoint server;
    std::shared_ptr<query_t> query;
    std::uint64_t attempt;
    query_callback_t callback;
  };
  struct pending_t {
    boost::asio::ip::udp::endpoint server;
    std::shared_ptr<query_t> query;
    completion_t done;
    // Tells this wait's end from a later wait under the same id.
    std::uint64_t serial;
  };

  udp_socket_t(boost::asio::io_context& io, const settings_t& settings);

  // Queues the send of a query that holds its id.
  void queue_send(const boost::asio::ip::udp::endpoint& server, std::shared_ptr<query_t> query,
                  std::uint64_t attempt, query_callback_t callback);
  // The query holding `id` has ended: the first one waiting for it goes out.
  void release(std::uint16_t id);
  void do_send();
  void on_send(const boost::system::error_code& ec);
  void on_sent(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query,
               std::uint64_t attempt, const query_callback_t& callback);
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
    std::uint16_t id;
    std::uint64_t serial;
  };

  // Every id held here, by a queued send or a pending query, with the
  // queries that wait for it in arrival order.
  std::map<std::uint16_t, std::deque<waiting_t>> ids_;
  std::map<std::uint16_t, pending_t> pending_;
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
