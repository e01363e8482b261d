// A local URL-check client: asks the Lindle service, or a daemon's Lindle
// adaptor, about each URL given and prints the answers. See --help.
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/program_options.hpp>

#include "url_check/url_check_client.hpp"

namespace po = boost::program_options;

// Sends every URL up front, stores each answer under its URL's index and prints only after the
// last answer or the end of the connection, so the output follows the argument order whatever
// order the answers come in. Bad options end in the same handler as a failed connect, with status
// 1.
int main(int argc, char** argv)
{
  std::signal(SIGPIPE, SIG_IGN);

  std::string socket_path;
  std::vector<int> categories;
  std::vector<std::string> addresses;
  std::size_t repeat = 1;
  std::vector<std::string> urls;

  po::options_description visible("Usage: url-check --socket PATH [options] URL...\nOptions");
  visible.add_options()
      ("help,h", "print this help and exit")
      ("socket,s", po::value(&socket_path)->required(), "the Lindle (or Lindle adaptor) socket")
      ("category,c", po::value(&categories), "a category number to ask for; repeatable (default: all)")
      ("address,a", po::value(&addresses), "an IP address that goes with every URL; repeatable")
      ("repeat,r", po::value(&repeat), "send the URLs this many times over, to load a node (default: 1)");
  po::options_description all;
  all.add(visible).add_options()("url", po::value(&urls));
  po::positional_options_description positional;
  positional.add("url", -1);

  try {
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Must come before notify(), which throws when --socket is missing.
    if (vm.count("help")) {
      std::cout << visible
                << "\nSends every URL at once and prints one line per URL, in the order given.\n"
                   "Exit status: 0 when every URL was answered (whatever the answer), 1 otherwise.\n";
      return 0;
    }
    po::notify(vm);
    // A copy, because inserting a vector's own range into itself is not allowed. The first round
    // is already in urls: two URLs with a repeat of 3 get two more rounds, six entries in all. A
    // repeat of 0 acts like 1.
    const std::vector<std::string> given = urls;
    for (std::size_t round = 1; round < repeat; ++round) urls.insert(urls.end(), given.begin(), given.end());

    boost::asio::io_context io;
    vx::testbed::url_check_client_t client(io, socket_path);
    // An entry left empty means that no answer came, which differs from an answer reporting an
    // error. The vector keeps its size from here on, so the callbacks can hold a reference to it
    // and an index.
    std::vector<std::optional<std::string>> answers(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      client.check({urls[i], categories, addresses},
                   [&answers, i](const lq::UrlResult& result) { answers[i] = vx::testbed::describe(result); });
    }
    // Requests are only queued or sent so far, and the loop below runs one handler at a time,
    // checking after each whether answers are still due and the link is open.
    client.on_end = [&io](const std::string&) { io.stop(); };
    while (client.pending() > 0 && client.open()) io.run_one();

    int status = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (answers[i]) {
        std::cout << "url-check: " << urls[i] << ": " << *answers[i] << std::endl;
      } else {
        // ended() gives the reason the connection was lost, the same for each unanswered URL.
        std::cout << "url-check: " << urls[i] << ": no answer (" << client.ended() << ")" << std::endl;
        status = 1;
      }
    }
    return status;
  } catch (const std::exception& e) {
    std::cerr << "url-check: " << e.what() << std::endl;
    return 1;
  }
}
