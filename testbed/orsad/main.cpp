// The stand-in OrsaD: starts zelta-vexad on a socket pair as the suite's
// configuration daemon would, serves it a configuration kept in a text file,
// and prints what the daemon reports. See --help.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/program_options.hpp>

#include "orsad/stand_in.hpp"

namespace po = boost::program_options;

namespace {

// Next to this program in a build tree: <build>/testbed/orsad/orsad and
// <build>/src/core/zelta-vexad.
std::string default_daemon_file()
{
  // The overload with an error code does not throw. The bare name it falls back to is not searched
  // for in PATH, because the child is started with execve.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "zelta-vexad";
  // Works on the text alone, so the file need not exist:
  // /b/testbed/orsad/../../src/core/zelta-vexad becomes /b/src/core/zelta-vexad.
  return (self.parent_path() / "../../src/core/zelta-vexad").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv)
{
  // The daemon may go at any moment; a write to it or to a closed stdout must
  // fail, not end the stand-in before it reports the daemon's status.
  std::signal(SIGPIPE, SIG_IGN);

  vx::testbed::stand_in_options_t options;
  // Plain variables for the parser to fill. They are copied into the optional settings only when
  // the option was given, so that an option left out stays distinct from an empty or zero value.
  std::string pellow, ql, lindle, monitor_value;
  std::size_t close_after = 0;

  // The options shown by --help; the full set used for parsing is built from it further down.
  po::options_description visible("Usage: orsad --config FILE [options] [-- daemon arguments]\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("config,c", po::value(&options.config_path)->required(),
       "zt.VexaDConfig in protobuf text format; read again for every configuration request, so that an edit "
       "takes effect on the daemon's next SIGHUP")
      ("daemon", po::value(&options.daemon_file)->default_value(default_daemon_file()), "the daemon to run")
      ("pellow-socket", po::value(&pellow), "answer to Pellow socket path requests (default: not installed)")
      ("ql-socket", po::value(&ql), "answer to Quillon socket path requests (default: not installed)")
      ("lindle-socket", po::value(&lindle), "answer to Lindle socket path requests (default: not installed)")
      ("appinfo", po::value(&options.appinfo_paths), "a zt.AppInfo record in text format to publish; repeatable")
      ("keep-sockets", po::bool_switch(&options.keep_sockets),
       "leave socket files found at the configured paths to the daemon instead of removing them first")
      ("log-pipe", po::bool_switch(&options.log_pipe),
       "give the daemon COM_ZELTA_ADD_LOG_PIPE and print the lines it copies there (syslog and file logs only)")
      ("monitor-fd", po::value(&options.monitor_fd), "the descriptor number the daemon gets its end of the socket as")
      ("monitor-value", po::value(&monitor_value),
       "what COM_ZELTA_MONITOR says instead of that number (for testing the daemon's checks)");
  // A group of its own, so that --help lists the faults under a separate heading.
  po::options_description faults("Faults");
  faults.add_options()
      ("hold-config", po::bool_switch(&options.hold_config), "never answer a configuration request")
      ("close-after", po::value(&close_after), "close the link after this many messages from the daemon")
      ("garbage-frame", po::bool_switch(&options.garbage_frame),
       "after the first information report, send a frame that is no message")
      ("unsolicited-config", po::bool_switch(&options.unsolicited_config),
       "after the first information report, send a configuration nobody asked for");
  visible.add(faults);
  po::options_description all;
  // Gives the daemon's arguments a name to be stored under. It is added to `all` only, so --help
  // does not show it.
  all.add(visible).add_options()("daemon-arg", po::value(&options.daemon_args));
  po::positional_options_description positional;
  // -1 puts no limit on their number. Words after "--" count as positional even with a leading
  // dash, so in "orsad -c FILE -- -x" the -x reaches the daemon.
  positional.add("daemon-arg", -1);

  try {
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Must come before notify(), which throws when the required --config is missing; otherwise
    // --help alone would end in an error.
    if (vm.count("help")) {
      std::cout << visible << "\nSIGINT and SIGTERM go to the daemon once, SIGHUP every time; SIGQUIT ends the "
                              "stand-in (and so the daemon) at once.\nExit status: the daemon's.\n";
      return 0;
    }
    // Writes the parsed values into the variables bound above, so these may be read only from here
    // on.
    po::notify(vm);
    if (vm.count("pellow-socket")) options.pellow_socket = pellow;
    if (vm.count("ql-socket")) options.ql_socket = ql;
    if (vm.count("lindle-socket")) options.lindle_socket = lindle;
    if (vm.count("monitor-value")) options.monitor_value = monitor_value;
    // A given 0 still sets the option, which a test of the number itself would miss.
    if (vm.count("close-after")) options.close_after = close_after;

    boost::asio::io_context io;
    vx::testbed::stand_in_t stand_in(io, std::move(options));
    // The value returned becomes the exit status of this program.
    return stand_in.run();
  } catch (const std::exception& e) {
    std::cerr << "orsad: " << e.what() << std::endl;
    return 2;
  }
}
