#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/ipc_link.hpp"
#include "io/local_acceptor.hpp"
#include "lindle/url_table.hpp"
#include "lindle_client_ipc.pb.h"

namespace vx::testbed {

struct lindle_options_t {
  std::string socket_path;
  url_table_t table;

  // Faults, for the tests. They apply to every connection and may be changed
  // while the stand-in runs.
  std::size_t hold = 0;                    // answer only once this many requests wait, newest first
  bool silent = false;                     // read every request, never answer
  bool never_read = false;                 // accept, then never read (new connections)
  std::chrono::milliseconds read_pause{0};  // wait this long before reading each request (new connections)
  std::set<std::string> silent_urls;       // never answer checks of these URLs
  bool unknown_serial = false;             // answer with a serial nobody asked for
  bool no_serial = false;                  // answer without a serial
  bool no_result = false;                  // answer without a result
  bool garbage = false;                    // answer with a frame that is no message
  bool packed = false;                     // write the categories packed
  std::optional<std::size_t> close_after;  // close a connection, unanswered, at its n-th request

  // Pace, for floods (new connections). At `rate` answers a second (0: each
  // as it is read), in the order read; a connection stops reading while
  // `max_backlog` requests wait for their answer, so that the stand-in's own
  // memory stays bounded however fast it is sent to.
  double rate = 0;
  std::size_t max_backlog = 0;  // 0: no bound
  bool quiet = false;            // no line and no record per request: only counted

  // Latency, for a Lindle that is slow per check but works on any number at
  // once (new connections): each answer goes this long after its request
  // was read, whatever else waits; before the pace above, if any.
  std::chrono::milliseconds latency{0};
  // Checks of URLs beginning with a key are answered this long after they
  // are read, each on its own timer, whatever else waits.
  std::map<std::string, std::chrono::milliseconds> url_latency;
};

// The suite's Lindle service as the daemon sees it: listens on a local
// socket, answers each check from its table and reports what it saw.
class lindle_stand_in_t : private io::local_acceptor_t::delegate_t {
public:
  // Listens at once; a socket file left at the path by an earlier run goes first.
  lindle_stand_in_t(boost::asio::io_context& io, lindle_options_t options);
  ~lindle_stand_in_t() override;

  lindle_stand_in_t(const lindle_stand_in_t&) = delete;
  lindle_stand_in_t& operator=(const lindle_stand_in_t&) = delete;

  // One line per event: connections, checks, closes.
  std::function<void(const std::string&)> report;

  lindle_options_t& options() { return options_; }
  // Every request received, in order, over all connections.
  const std::vector<lq::ClientMessage>& requests() const { return requests_; }
  std::size_t connections_opened() const { return opened_; }
  // Requests received and answers sent, over all connections.
  std::size_t requests_received() const { return received_; }
  std::size_t answers_sent() const { return answered_; }
  // Answers waiting for their latency to pass, over all connections.
  std::size_t answers_delayed() const { return delayed_; }
  std::size_t connections_open() const { return connections_.size(); }
  // Drops every connection; the daemon reads end of file.
  void close_connections();

private:
  class connection_t;

  void on_local_client(boost::asio::local::stream_protocol::socket socket) override;
  void say(const std::string& line) const;
  std::string answer(const lq::ClientMessage& request) const;

  lindle_options_t options_;
  io::local_acceptor_t acceptor_;
  // Before the connections, which give theirs back as they go.
  std::size_t delayed_ = 0;
  std::list<std::unique_ptr<connection_t>> connections_;
  std::vector<lq::ClientMessage> requests_;
  std::size_t opened_ = 0;
  std::size_t received_ = 0;
  std::size_t answered_ = 0;
};

// The bytes of a response, written by hand so that any category number and
// either form of the repeated field can go out.
std::string encode_lindle_answer(std::optional<std::uint32_t> serial, const url_entry_t* result, bool packed);

}  // namespace vx::testbed
