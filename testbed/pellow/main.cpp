// The stand-in Pellow: listens on a unix socket, speaks the service side of
// the Pellow client protocol, answers each scan by the markers in the data
// and prints a line for everything it sees. See --help.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include "pellow/stand_in.hpp"
#include "report_writer/report_writer.hpp"

namespace po = boost::program_options;

// Exits with 0 after --help or after a run ended by a signal, and with 2 when an exception leaves
// the set-up or the loop, its text then going to stderr.
int main(int argc, char** argv)
{
  // A client may go at any moment; its write failing is enough.
  std::signal(SIGPIPE, SIG_IGN);

  vx::testbed::pellow_options_t options;
  std::string fault = "none";
  // Taken as a plain int, so that a number outside the enum can be refused with a message before
  // the cast below.
  int alarm_code = options.alarm_code;
  unsigned read_pause_ms = 0;

  std::string faults;
  for (const auto& name : vx::testbed::pellow_fault_names()) faults += (faults.empty() ? "" : ", ") + name;

  po::options_description visible("Usage: pellow --socket PATH [options]\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("socket,s", po::value(&options.socket_path)->required(),
       "the unix socket to listen on (a socket file left there is removed; the file goes when the stand-in ends)")
      ("fault", po::value(&fault)->default_value(fault), ("what every scan gets instead of its answer: " + faults).c_str())
      ("alarm-code", po::value(&alarm_code)->default_value(alarm_code), "the zt.ErrorCode of an ALARM")
      ("alarm-text", po::value(&options.alarm_text)->default_value(options.alarm_text), "the text of an ALARM")
      ("read-pause-ms", po::value(&read_pause_ms)->default_value(read_pause_ms),
       "wait this many milliseconds before reading each message: a Pellow slower than its clients");

  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, visible), vm);
    // Help is looked for before po::notify(), which throws when the required --socket is missing;
    // this way --help works alone.
    if (vm.count("help")) {
      std::cout << visible
                << "\nAnswers: data holding PELLOW-DETECT:<name> is reported with the threat <name>, data holding "
                   "PELLOW-UNKNOWN\nas not fully checked, anything else as clean; PELLOW-FAULT:<fault> in the data "
                   "gives that job the fault.\nA request for a job's data is answered with the data the job was "
                   "given.\nSIGINT or SIGTERM ends the stand-in.\n";
      return 0;
    }
    // Only here do the given values reach the bound variables, so fault, alarm_code and
    // read_pause_ms are read after this call.
    po::notify(vm);
    const auto chosen = vx::testbed::pellow_fault_from_name(fault);
    if (!chosen) throw std::runtime_error("unknown fault " + fault + "; one of: " + faults);
    options.fault = *chosen;
    // options.alarm_code is an enum; the number is checked first, so that the cast yields one of
    // its declared values.
    if (!zt::ErrorCode_IsValid(alarm_code)) throw std::runtime_error("no zt.ErrorCode " + std::to_string(alarm_code));
    options.alarm_code = static_cast<zt::ErrorCode>(alarm_code);
    options.read_pause = std::chrono::milliseconds(read_pause_ms);

    boost::asio::io_context io;
    // Made before the stand-in, which may report as it goes.
    vx::testbed::report_writer_t report(io, STDOUT_FILENO);
    vx::testbed::pellow_stand_in_t stand_in(io, options);
    // The lambda keeps a reference to report, which is declared earlier and so destroyed later
    // than stand_in. Lines said inside the constructor came before this hook and are found only in
    // stand_in.report().
    stand_in.on_line = [&report](const std::string& line) { report.write("pellow: " + line); };
    report.write("pellow: listening at " + options.socket_path);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // An error code here means that the wait itself ended, for example by cancellation, and not
    // that a signal came; the loop is stopped only for a real signal.
    signals.async_wait([&io](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
    io.run();
    // The loop has ended by now, so the last line is followed by an explicit flush before the
    // process leaves.
    report.write("pellow: stopped");
    report.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pellow: " << e.what() << std::endl;
    return 2;
  }
}
