#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "orsad/daemon_process.hpp"
#include "orsad_peer/orsad_peer.hpp"

namespace vx::testbed {

struct stand_in_options_t {
  std::string config_path;
  std::string daemon_file;
  std::vector<std::string> daemon_args;
  // Where the daemon finds its end of the socket, and what the variable says.
  int monitor_fd = -1;
  std::optional<std::string> monitor_value;
  bool log_pipe = false;

  // Answers to the socket-path requests; without a path, "not installed".
  std::optional<std::string> pellow_socket;
  std::optional<std::string> ql_socket;
  std::optional<std::string> lindle_socket;
  // zt::AppInfo records in text format, published from the start.
  std::vector<std::string> appinfo_paths;
  // Leave socket files at the configured paths to the daemon.
  bool keep_sockets = false;

  // Faults, for the tests.
  bool hold_config = false;                 // never answer a configuration request
  std::optional<std::size_t> close_after;   // drop the link after this many messages
  bool garbage_frame = false;               // after the first information report
  bool unsolicited_config = false;          // after the first information report
};

// OrsaD for one daemon: starts it on a fresh socket pair, answers its
// requests, prints what it reports, passes SIGINT, SIGTERM and SIGHUP on and
// ends with the daemon's status once the daemon and its links are gone.
class stand_in_t {
public:
  // Reads the configuration (a broken one throws, before anything starts) and
  // removes socket files left at the paths it names.
  stand_in_t(boost::asio::io_context& io, stand_in_options_t options);
  ~stand_in_t();

  // The daemon's exit status, or 128 + the signal that killed it.
  int run();

private:
  zt::VexaDConfig next_config();
  void start_daemon();
  void on_received(const zt::VexaD2OrsadMessage& message);
  void on_link_failed(std::exception_ptr error);
  void after_first_info();
  void arm_signals();
  void on_signal(int number);
  void read_log_pipe();
  void check_done();

  boost::asio::io_context& io_;
  stand_in_options_t options_;
  zt::VexaDConfig last_good_config_;
  boost::asio::signal_set signals_;
  std::unique_ptr<daemon_process_t> daemon_;
  std::unique_ptr<orsad_peer_t> peer_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> log_pipe_;
  boost::asio::streambuf log_buffer_;
  boost::asio::steady_timer grace_timer_;
  std::size_t messages_ = 0;
  std::size_t info_reports_ = 0;
  std::string last_statistics_;  // the last statistics line printed
  bool stopping_ = false;
  bool done_ = false;
};

}  // namespace vx::testbed
