// The stand-in Lindle: answers URL checks on a local socket from a table of
// URLs, with switches for faults. See --help.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>

#include "lindle/stand_in.hpp"
#include "report_writer/report_writer.hpp"

namespace po = boost::program_options;

int main(int argc, char** argv)
{
  // A client or reader that goes away then shows up as a write error and does not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  vx::testbed::lindle_options_t options;
  std::string table_path;
  // Plain integers and lists are parsed into locals, because the options hold durations, a map and
  // a set that are built from them further down.
  std::size_t close_after = 0;
  std::vector<std::string> silent_urls;
  unsigned read_pause_ms = 0;
  unsigned latency_ms = 0;
  std::vector<std::string> url_latencies;

  po::options_description visible("Usage: lindle --socket PATH [--table FILE] [options]\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("socket,s", po::value(&options.socket_path)->required(), "the local socket to listen on")
      ("table,t", po::value(&table_path),
       "URLs and their answers, one a line: URL, categories joined by \",\" or \"-\" for none, then optionally "
       "legal=URL and error=CODE; \"#\" starts a comment. Unknown URLs get no categories.");
  po::options_description faults("Faults");
  faults.add_options()
      ("hold", po::value(&options.hold), "answer only once this many requests wait on a connection, newest first")
      ("silent", po::bool_switch(&options.silent), "read every request, never answer")
      ("never-read", po::bool_switch(&options.never_read), "accept connections, then never read from them")
      ("read-pause-ms", po::value(&read_pause_ms), "wait this many milliseconds before reading each request")
      ("silent-url", po::value(&silent_urls)->composing(), "never answer checks of this URL (may be repeated)")
      ("unknown-serial", po::bool_switch(&options.unknown_serial), "answer with a serial nobody asked for")
      ("no-serial", po::bool_switch(&options.no_serial), "answer without a serial")
      ("no-result", po::bool_switch(&options.no_result), "answer without a result")
      ("garbage", po::bool_switch(&options.garbage), "answer with a frame that is no message")
      ("packed", po::bool_switch(&options.packed), "write the categories packed")
      ("close-after", po::value(&close_after), "close a connection, unanswered, at its n-th request")
      ("rate", po::value(&options.rate), "answer this many requests a second, in the order read")
      ("max-backlog", po::value(&options.max_backlog),
       "stop reading a connection while this many requests wait for their answer")
      ("latency-ms", po::value(&latency_ms),
       "answer each request this many milliseconds after reading it, however many wait; nothing else is capped")
      ("url-latency", po::value(&url_latencies)->composing(),
       "PREFIX=MS: answer checks of URLs beginning with PREFIX this many milliseconds after reading them")
      ("quiet", po::bool_switch(&options.quiet), "no line per request; the count goes out every second");
  // The faults join the visible options, so one description serves both for parsing and for the
  // help text.
  visible.add(faults);

  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, visible), vm);
    // Help has to come before notify(), which would throw for the missing socket option and bind
    // the values.
    if (vm.count("help")) {
      std::cout << visible << "\nSIGINT and SIGTERM end it; it removes its socket file.\n";
      return 0;
    }
    po::notify(vm);
    if (!table_path.empty()) options.table = vx::testbed::url_table_t::read(table_path);
    // Copied only when the option was given, since the local's 0 could not be told from a value
    // typed by the user.
    if (vm.count("close-after")) options.close_after = close_after;
    options.read_pause = std::chrono::milliseconds(read_pause_ms);
    options.latency = std::chrono::milliseconds(latency_ms);
    for (const std::string& entry : url_latencies) {
      // The last equals sign splits the entry, so a prefix may contain others: "/?id=7=250" gives
      // the prefix "/?id=7" and 250 ms. Naming a prefix again replaces its earlier delay.
      const auto eq = entry.rfind('=');
      options.url_latency[entry.substr(0, eq)] = std::chrono::milliseconds(std::stoul(entry.substr(eq + 1)));
    }
    options.silent_urls.insert(silent_urls.begin(), silent_urls.end());

    boost::asio::io_context io;
    // Made before the stand-in, which may report as it goes.
    vx::testbed::report_writer_t report(io, STDOUT_FILENO);
    // The options are moved from here on; later code reads them through stand_in.options().
    vx::testbed::lindle_stand_in_t stand_in(io, std::move(options));
    stand_in.report = [&report](const std::string& line) { report.write("lindle: " + line); };
    report.write("lindle: listening at " + stand_in.options().socket_path + ", " +
                 std::to_string(stand_in.options().table.size()) + " URLs in the table");

    // Under a flood, one line a second instead of one a request.
    boost::asio::steady_timer counts(io);
    // The function starts the timer again from its own handler, so it must be a named
    // std::function that outlives the loop. Each count is a running total, not the number for the
    // last second.
    std::function<void()> count_next = [&] {
      counts.expires_after(std::chrono::seconds(1));
      counts.async_wait([&](const boost::system::error_code& ec) {
        // A cancelled wait ends the chain here instead of starting another.
        if (ec) return;
        report.write("lindle: " + std::to_string(stand_in.requests_received()) + " requests, " +
                     std::to_string(stand_in.answers_sent()) + " answers");
        count_next();
      });
    };
    // The first call starts the chain; without the quiet option the timer is never armed.
    if (stand_in.options().quiet) count_next();

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // This wait serves one signal only and is not renewed.
    signals.async_wait([&io](const boost::system::error_code& ec, int) {
      if (ec) return;
      // Stopping already: a repeat (the demo's SIGTERM after the terminal's
      // SIGINT) must not kill the stand-in once the signal set is gone.
      sigset_t repeats;
      sigemptyset(&repeats);
      sigaddset(&repeats, SIGINT);
      sigaddset(&repeats, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &repeats, nullptr);
      // run() returns without waiting for pending work, such as open connections or the count
      // timer, which would otherwise keep the loop alive.
      io.stop();
    });
    io.run();
    counts.cancel();
    // With the loop stopped, no handler will write out what the report writer still holds, so it
    // is done here before the process ends.
    report.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "lindle: " << e.what() << std::endl;
    return 2;
  }
}
