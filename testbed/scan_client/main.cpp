// scan-client: a local scan-engine client for the demo and by hand. Asks the
// Quillon adaptor (or Quillon) at --socket to scan each file and prints one
// line per file.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>

#include "scan_client/scan_client.hpp"

namespace po = boost::program_options;

// Sends all requests before the event loop starts, then runs the loop until one of three things
// stops it: the last answer, the end of the connection or the timer. The exit status depends only
// on how many answers had come by then.
int main(int argc, char** argv)
{
  // Writing to a socket whose other end has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path;
  std::vector<std::string> files;
  int timeout = 60;
  po::options_description visible("Usage: scan-client --socket PATH [--cure] [--timeout S] FILE...\nOptions");
  visible.add_options()("help,h", "print this help and exit")(
      "socket,s", po::value(&socket_path)->required(), "the Quillon adaptor's socket")(
      "cure", "ask for infected files to be cured")("timeout", po::value(&timeout),
                                                    "give up after this many seconds (default 60)");
  // Kept apart from the visible options so that "file", which only serves to collect the
  // positional arguments, stays out of the help text.
  po::options_description hidden;
  hidden.add_options()("file", po::value(&files));
  po::options_description all;
  all.add(visible).add(hidden);
  po::positional_options_description positional;
  positional.add("file", -1);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Checked before notify(), which throws when the required --socket is missing: --help thus
    // works alone.
    if (vm.count("help")) {
      std::cout << visible
                << "\nEach line reads \"scan-client: FILE: clean\", \"infected NAME\" (with \", cured\", \", cured by "
                   "deletion\"\nor \", renamed to PATH\" when cured) or \"error N\" (a scan error number). Status 0 "
                   "when every\nfile was answered, 1 otherwise, 2 for usage errors.\n";
      return 0;
    }
    // Fills socket_path, files and timeout; until here they hold their initial values, so the
    // check for files must come after it.
    po::notify(vm);
    if (files.empty()) throw std::runtime_error("no file to scan");
  } catch (const std::exception& e) {
    std::cerr << "scan-client: " << e.what() << "\n" << visible;
    return 2;
  }

  boost::asio::io_context io;
  try {
    vx::testbed::scan_client_t client(io, socket_path);
    std::size_t answered = 0;
    client.on_end = [&](const std::string& why) {
      std::cout << "scan-client: connection ended: " << why << std::endl;
      io.stop();
    };
    for (const auto& file : files) {
      // The path is captured by value for the answer's line; the rest is captured by reference and
      // outlives the loop run.
      client.scan(file, vm.count("cure") > 0, [&, file](const zt::ScanReport& report) {
        std::cout << "scan-client: " << file << ": " << vx::testbed::describe(report) << std::endl;
        // Counts answers, not distinct paths: with three arguments the third answer stops the
        // loop, even if two of them name the same file. An error report counts as an answer.
        if (++answered == files.size()) io.stop();
      });
    }
    // One limit for the whole batch, not for each file.
    boost::asio::steady_timer timer(io, std::chrono::seconds(timeout));
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      std::cout << "scan-client: no answer within " << timeout << " s" << std::endl;
      io.stop();
    });
    io.run();
    // Answers received before a timeout or a lost connection have been printed already, but a
    // single missing one makes the status 1.
    return answered == files.size() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "scan-client: " << e.what() << std::endl;
    return 1;
  }
}
