#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns/bytes.hpp"
#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zt::dns::client {

// One stream connection to one server, shared by every query to it: opened
// on the first query, requests pipelined (those queued while a write is in
// flight go out together), replies matched by id and question in any order,
// closed after the idle time-out. Any failure or time-out fails every query
// pending on the connection and closes it; the next query connects again.
// A query that enters under the id of one pending here draws another if it
// has not gone out yet, else waits for that one to be answered, sharing every
// failure of the connection meanwhile; so no two queries here can take each
// other's reply. Outstanding operations and armed timers hold the transport.
class tcp_socket_t : public std::enable_shared_from_this<tcp_socket_t> {
public:
  static std::shared_ptr<tcp_socket_t> create(boost::asio::io_context& io,
                                              const boost::asio::ip::tcp::endpoint& server,
                                              const settings_t& settings);

  // A query that keeps an id pending here goes out once that one is
  // answered, in arrival order. One whose request cannot be encoded completes
  // with that error and is not sent.
  void async_query(std::shared_ptr<query_t> query, query_callback_t callback);
  // Connects when closed, else writes what is queued and keeps reading.
  void async_query();
  // Arms the idle timer when nothing is pending, else reads the next reply.
  void async_wait();

  bool is_open() const { return socket_.is_open(); }
  // Queries pending at that moment complete with operation_aborted, after
  // this call has returned.
  void close();
  // Takes every query out, closes, then completes each with `ec`: the
  // pending ones in id order, then those waiting for an id.
  void fail_all(const boost::system::error_code& ec);

private:
  struct pending_t {
    std::shared_ptr<query_t> query;
    query_callback_t callback;
  };
  struct waiting_t {
    pending_t entry;
    // Its framed request, queued for the connection once the id is free.
    bytes_t request;
  };
  struct timer_slot_t {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::uint64_t serial = 0;

    bool armed() const { return timer != nullptr; }
  };

  tcp_socket_t(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server, const settings_t& settings);

  // Reads exactly n bytes under the read time-out, then calls fn.
  void async_wait(std::size_t n, void (tcp_socket_t::*fn)());
  void on_connect(std::uint64_t generation, const boost::system::error_code& ec);
  void flush();
  void on_write(std::uint64_t generation, const boost::system::error_code& ec);
  void on_length();
  void on_message();

  // On expiry, fail_all with ETIMEDOUT unless the slot was re-armed or
  // cancelled meanwhile.
  void arm(timer_slot_t& slot, std::uint64_t seconds);
  static void cancel(timer_slot_t& slot);
  // Everything of the current connection goes; completions still under way
  // for it find a newer generation and do nothing.
  void close_connection();
  // The pending queries in id order, then those waiting.
  std::vector<pending_t> take_all();
  // Takes the answered query out; the first one waiting for its id, if any,
  // is queued for the connection in its place.
  pending_t take_answered(std::map<std::uint16_t, pending_t>::iterator it);

  boost::asio::io_context& io_;
  const settings_t settings_;
  const boost::asio::ip::tcp::endpoint server_;
  boost::asio::ip::tcp::socket socket_;
  std::uint64_t generation_ = 0;
  std::uint64_t timer_serial_ = 0;
  bytes_t output_;
  bytes_t write_buffer_;
  bytes_t receive_buffer_;
  // A connect, and a read, is under way exactly while its time-out is armed.
  timer_slot_t connect_timer_;
  timer_slot_t read_timer_;
  timer_slot_t idle_timer_;
  std::map<std::uint16_t, pending_t> pending_;
  // Queries that keep an id pending here (rare: only one that has gone out
  // keeps its id), each id's in arrival order.
  std::multimap<std::uint16_t, waiting_t> waiting_;
};

}  // namespace zt::dns::client
