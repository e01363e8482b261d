// The stand-in Quillon: listens on a unix socket, runs the engine side of the
// scan engine's session protocol for remote shells, scans through the
// shell's callbacks, reports a virus for a marker and prints a line for
// everything it sees. See --help.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include "report_writer/report_writer.hpp"
#include "quillon/stand_in.hpp"

namespace po = boost::program_options;

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // A client may go at any moment; its write failing is enough.
  std::signal(SIGPIPE, SIG_IGN);

  std::string config_path;
  const std::string faults = joined(vx::testbed::quillon_fault_names());
  const std::string cures = joined(vx::testbed::quillon_cure_names());

  po::options_description visible("Usage: quillon (--socket PATH | --config FILE) [options]\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("config,c", po::value(&config_path),
       "settings, one \"key value\" a line ('#' starts a comment); the options below override them")
      ("socket,s", po::value<std::string>(), "socket: the unix socket to listen on (a socket file left there is removed)")
      ("marker", po::value<std::string>(), "marker: what precedes a virus name in the data (default QUILLON-VIRUS:)")
      ("cure", po::value<std::string>(), ("cure: how an infected file is cured when the scan asks for it: " + cures).c_str())
      ("read", po::value<std::string>(), "read: regions (region faults, then the sparse copy) or callbacks (open, read, close)")
      ("fault-chunk", po::value<std::string>(), "fault-chunk: at most this many bytes asked for in one region fault")
      ("read-chunk", po::value<std::string>(), "read-chunk: the size of each read callback")
      ("fault", po::value<std::string>(), ("fault: what every scan gets instead of its result: " + faults).c_str())
      ("progress", po::value<std::string>(), "progress: true for a progress note before each result")
      ("hold-copy", po::value<std::string>(),
       "hold-copy: true to open a sparse copy when its scan starts and read it through that descriptor")
      ("stall-reading", po::value<std::string>(),
       "stall-reading: true to read nothing from the connections until SIGUSR1");

  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, visible), vm);
    if (vm.count("help")) {
      std::cout << visible
                << "\nData markers: <marker><name> is reported as the virus <name>; QUILLON-CURE:<cure> and "
                   "QUILLON-FAULT:<fault>\nchoose the cure and the fault of that scan. Cures are asked for only "
                   "when the scan's options say cure.\nSIGINT or SIGTERM ends the stand-in; SIGUSR1 ends a "
                   "stall-reading.\n";
      return 0;
    }
    po::notify(vm);
    vx::testbed::quillon_settings_t settings;
    if (!config_path.empty()) {
      std::ifstream in(config_path);
      if (!in) throw std::runtime_error("cannot read " + config_path);
      std::ostringstream text;
      text << in.rdbuf();
      vx::testbed::apply_settings_text(settings, text.str());
    }
    for (const char* key : {"socket", "marker", "cure", "read", "fault-chunk", "read-chunk", "fault", "progress",
                            "hold-copy", "stall-reading"}) {
      if (vm.count(key)) vx::testbed::apply_setting(settings, key, vm[key].as<std::string>());
    }
    if (settings.socket_path.empty()) throw std::runtime_error("no socket: give --socket or socket in the config");

    boost::asio::io_context io;
    // A reader that lags (a test waiting on another program) must not stall
    // the connections: the report waits for it instead.
    vx::testbed::report_writer_t report(io, STDOUT_FILENO);
    vx::testbed::quillon_stand_in_t stand_in(io, settings);
    stand_in.on_line = [&report](const std::string& line) { report.write("quillon: " + line); };
    report.write("quillon: listening at " + settings.socket_path);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code& ec, int) {
      if (ec) return;
      // Stopping already: a repeat (a supervisor's SIGTERM after the
      // terminal's SIGINT) must not kill the stand-in once the signal set
      // is gone and the default action is back.
      sigset_t repeats;
      sigemptyset(&repeats);
      sigaddset(&repeats, SIGINT);
      sigaddset(&repeats, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &repeats, nullptr);
      io.stop();
    });
    boost::asio::signal_set resume(io, SIGUSR1);
    std::function<void()> await_resume = [&] {
      resume.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stand_in.resume_reading();
        await_resume();
      });
    };
    await_resume();
    io.run();
    report.write("quillon: stopped");
    report.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quillon: " << e.what() << std::endl;
    return 2;
  }
}
