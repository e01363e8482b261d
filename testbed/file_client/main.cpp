// file-client: offers files to a daemon's FILE socket as a local client of
// the suite would, serves the chunks the daemon asks for, and prints each
// verdict. See --help.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/program_options.hpp>

#include "file_client/file_client.hpp"
#include "io/length_prefixed_message_stream.hpp"

namespace po = boost::program_options;

// Connects to the socket, offers all files, then runs the event loop until nothing waits, the
// connection ends or the deadline passes. Offers go out before the loop starts, so verdicts are
// printed only from within it. What is left in the client's waiting() count decides between exit
// status 0 and 1, while an exception from parsing, connecting or opening a file leads to 2.
int main(int argc, char** argv)
{
  // A write to a closed socket then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path;
  unsigned timeout = 60;
  std::vector<std::string> files;
  po::options_description visible("Usage: file-client --socket PATH [options] FILE...\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("socket,s", po::value(&socket_path)->required(), "the daemon's FILE channel socket")
      ("timeout,t", po::value(&timeout)->default_value(timeout), "give up after this many seconds without every verdict");
  po::options_description all;
  // The positional files are parsed through a second description, which keeps them out of the
  // printed options.
  all.add(visible).add_options()("file", po::value(&files));
  po::positional_options_description positional;
  positional.add("file", -1);

  try {
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Help is handled before notify(), which throws when the required socket option is absent.
    if (vm.count("help")) {
      std::cout << visible << "\nPrints \"<file>: clean\", \"<file>: detect <name>\" or \"<file>: unknown\" for each "
                              "file.\nExit status: 0 once every file has its verdict, 1 when the daemon ends the "
                              "connection or the time runs out first, 2 for a usage or file error.\n";
      return 0;
    }
    po::notify(vm);
    if (files.empty()) throw std::runtime_error("no file to offer");

    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path));
    // Declared before the client, whose end callback writes to it by reference.
    std::string ended;
    vx::testbed::file_client_t client(
        vx::io::make_length_prefixed_stream(std::move(socket)),
        [](const std::string& line) { std::cout << line << std::endl; },
        [&ended](const std::string& why) { ended = why; });
    for (const auto& file : files) client.offer(file);

    // The time limit starts after the offers, so hashing large files does not use it up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (client.waiting() > 0 && ended.empty() && std::chrono::steady_clock::now() < deadline) {
      // Each turn waits at most 100 ms for one handler, so the deadline is noticed even when the
      // daemon stays silent.
      io.run_one_for(std::chrono::milliseconds(100));
    }
    // Tested before the reason for the end: if the last verdict arrived and the daemon then hung
    // up, the run still succeeded.
    if (client.waiting() == 0) return 0;
    std::cerr << "file-client: " << client.waiting() << " file(s) without a verdict: "
              << (ended.empty() ? "timed out" : ended) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "file-client: " << e.what() << std::endl;
    return 2;
  }
}
