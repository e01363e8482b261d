#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "error.pb.h"
#include "io/ipc_link.hpp"
#include "io/local_acceptor.hpp"
#include "io/message_stream.hpp"
#include "pellow_client_ipc.pb.h"

namespace vx::testbed {

// What the stand-in does with a scan (or, for too_much_data, with a request
// for the data) instead of answering it properly.
enum class pellow_fault_t {
  none,
  alarm,               // ALARM for the job
  silence,             // no answer at all
  garbage,             // a frame that is no message
  missing_field,       // SCAN_RESPONSE without its report
  duplicate_response,  // the report, twice
  data_response,       // GET_DATA_RESPONSE nobody asked for
  data_chunk,          // DATA_CHUNK nobody asked for
  too_much_data,       // more data than GET_DATA_RESPONSE announced
  adjust_window,       // ADJUST_WINDOW
};

// "alarm", "bad-message"... as the command line and the data markers name
// them; nothing for a name that is no fault.
std::optional<pellow_fault_t> pellow_fault_from_name(const std::string& name);
std::vector<std::string> pellow_fault_names();

// Data markers: the content of a job chooses its answer. Anywhere in the data:
//   PELLOW-DETECT:<name>   a report with the threat <name> (up to the next
//                          blank, newline or end)
//   PELLOW-UNKNOWN         a report whose object could not be fully checked
//   PELLOW-FAULT:<fault>   that fault for this job alone
// Anything else is clean.
inline constexpr const char* pellow_detect_marker = "PELLOW-DETECT:";
inline constexpr const char* pellow_unknown_marker = "PELLOW-UNKNOWN";
inline constexpr const char* pellow_fault_marker = "PELLOW-FAULT:";

struct pellow_options_t {
  // Where to listen; empty for a stand-in that only serves streams handed in.
  std::string socket_path;
  // For every scan that names no fault of its own.
  pellow_fault_t fault = pellow_fault_t::none;
  zt::ErrorCode alarm_code = zt::EC_IO_ERROR;
  std::string alarm_text = "Stand-in alarm";
  // Keep every received message and each job's data. Off for the
  // benchmarks, whose gigabytes would only be copied around: the markers
  // then go unseen and every job is answered clean (or by `fault`).
  bool keep = true;
  // Waits this long before reading each message: a Pellow slower than its
  // clients, whose writes then pile up in them. Zero reads at once.
  std::chrono::milliseconds read_pause{0};
};

// Pellow's side of the Pellow client protocol, for the tests, the demo and
// the benchmarks. Every event becomes one readable report line.
class pellow_stand_in_t : public io::local_acceptor_t::delegate_t {
public:
  struct connection_record_t {
    int number = 0;
    // Every message the client sent, in order.
    std::vector<pw::ClientMessage> received;
    bool open = true;
  };

  // Listens at once when the options name a path (a socket file left there
  // by an earlier run is removed first).
  pellow_stand_in_t(boost::asio::io_context& io, pellow_options_t options);
  ~pellow_stand_in_t() override;

  pellow_stand_in_t(const pellow_stand_in_t&) = delete;
  pellow_stand_in_t& operator=(const pellow_stand_in_t&) = delete;

  // One more connection, e.g. one end of a socket pair.
  void serve(std::unique_ptr<io::message_stream_t> stream);

  // Closes every connection: the client sees its link end.
  void close_all();

  // Changes what later scans get.
  void set_fault(pellow_fault_t fault) { options_.fault = fault; }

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

  boost::asio::io_context& io_;
  pellow_options_t options_;
  std::vector<std::string> report_;
  std::list<connection_record_t> records_;
  std::list<std::unique_ptr<connection_t>> connections_;
  std::unique_ptr<io::local_acceptor_t> acceptor_;
};

}  // namespace vx::testbed
