// The identification-line parser alone, then the whole exchange over a scripted
// socket that hands the input over in pieces.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ssh/buffered_io.hpp"
#include "ssh/fake_socket.hpp"
#include "ssh/version_exchange.hpp"

using namespace zt::ssh;

// Feeds the same text to the line parser and to a full version exchange, and aborts if an outcome
// breaks their contract. The first byte sets the role, the parser's found flag and the read size;
// the rest is the peer's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_server = data[0] & 1;
  const bool found = data[0] & 2;
  // Gives 1 to 64 and never 0. For example, 11 sets both flags and reads 3 bytes at a time.
  const std::size_t chunk = (data[0] >> 2) + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  const transport::version_line_t line = transport::parse_version_line(found, input, is_server);
  if (line.verdict == transport::version_line_t::accepted) {
    const std::string& id = line.remote_identification;
    if (id.rfind("SSH-", 0) != 0 || id.size() > input.size()) std::abort();
  } else if (!line.remote_identification.empty()) {
    std::abort();
  }

  boost::asio::io_context io_context;
  auto state = std::make_shared<test::fake_socket_state_t>();
  state->read_chunk = chunk;
  // The socket ends after the input, so an exchange still waiting for a line has to finish with an
  // error.
  state->eof = true;
  state->input = input;
  auto io = std::make_shared<io::buffered_io_t>(
      io_context, std::make_unique<test::fake_socket_t>(io_context, state), 65536);
  transport::version_exchange_t exchange;
  int calls = 0;
  exchange.start(io, is_server, [&](const boost::system::error_code& error, std::string local, std::string remote) {
    ++calls;
    if (!error && (local != transport::local_identification || remote.rfind("SSH-", 0) != 0)) std::abort();
    if (error && (!local.empty() || !remote.empty())) std::abort();
  });
  io_context.run();
  // Neither a lost completion nor a second one is accepted.
  if (calls != 1) std::abort();
  return 0;
}
