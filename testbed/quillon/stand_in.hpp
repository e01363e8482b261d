#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "io/local_acceptor.hpp"
#include "io/message_stream.hpp"
#include "ql_client_ipc.pb.h"
#include "quillon/settings.hpp"

namespace vx::testbed {

// Quillon's side of the Quillon client protocol for remote shells, for the
// tests and the demo: every connection runs the stand-in engine, and every
// event becomes one readable report line.
class quillon_stand_in_t : public io::local_acceptor_t::delegate_t {
public:
  struct connection_record_t {
    int number = 0;
    // Every message the client sent, in order.
    std::vector<::ql::ClientMessage> received;
    bool open = true;
  };

  // Listens at once when the settings name a path (a socket file left there
  // by an earlier run is removed first).
  quillon_stand_in_t(boost::asio::io_context& io, quillon_settings_t settings);
  ~quillon_stand_in_t() override;

  quillon_stand_in_t(const quillon_stand_in_t&) = delete;
  quillon_stand_in_t& operator=(const quillon_stand_in_t&) = delete;

  // One more connection, e.g. one end of a socket pair.
  void serve(std::unique_ptr<io::message_stream_t> stream);
  // Closes every connection: the client sees its link end.
  void close_all();
  // Ends a stall_reading: every connection reads again, what waited first.
  void resume_reading();

  // Changes what later scans get.
  quillon_settings_t& settings() { return settings_; }

  const std::vector<std::string>& report() const { return report_; }
  // Each report line as it happens, e.g. to print it.
  std::function<void(const std::string&)> on_line;

  // In order of arrival, closed ones included.
  const std::list<connection_record_t>& connections() const { return records_; }
  std::size_t open_connections() const { return connections_.size(); }

  void on_local_client(boost::asio::local::stream_protocol::socket socket) override;

private:
  class connection_t;

  void say(const std::string& line);
  bool stalled() const { return stalled_; }

  boost::asio::io_context& io_;
  quillon_settings_t settings_;
  std::vector<std::string> report_;
  std::list<connection_record_t> records_;
  std::list<std::unique_ptr<connection_t>> connections_;
  std::unique_ptr<io::local_acceptor_t> acceptor_;
  bool stalled_ = false;
};

}  // namespace vx::testbed
