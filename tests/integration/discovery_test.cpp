// The daemon under the stand-in OrsaD answers discovery requests on loopback
// while it accepts node links, and stops answering when a new configuration
// takes its listen address away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "integration/stand_in_run.hpp"
#include "integration/test_node.hpp"

namespace vx::test {
namespace {

// The reply to one request sent to 127.0.0.1:port; nothing after 3 seconds.
std::optional<std::string> ask(unsigned short port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const char request[4] = {0, 0, 0, 0};
  std::optional<std::string> reply;
  // Only a send of all four bytes counts; after a failed one the function skips the wait and
  // returns nothing.
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4) {
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    if (::poll(&p, 1, 3000) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // An empty datagram still gives a reply, an empty string, which differs from no reply at
      // all.
      if (n >= 0) reply = std::string(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Base-128 encoding, low seven bits first, with the high bit set on each byte but the last: 300
// gives AC 02, and 0 gives one zero byte.
std::string varint(unsigned value)
{
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

TEST(discovery_under_orsad, the_node_answers_while_it_listens)
{
  const unsigned short udp_port = free_port(SOCK_DGRAM);
  const unsigned short tcp_port = free_port(SOCK_STREAM);
  const std::string discovery = "discovery_responder_port: " + std::to_string(udp_port) + "\n";
  const std::string listening = "listen_address { socket { address: \"127.0.0.1\" port: " +
                                std::to_string(tcp_port) + " } }\n";
  stand_in_run_t run(base_config + discovery + listening);
  // The request is sent once, without a retry, so the responder must be listening before it goes.
  ASSERT_TRUE(run.process().wait_for_err("Notice: Discovery responder: listening at 0.0.0.0:" +
                                         std::to_string(udp_port) + "\n"))
      << run.err();
  ASSERT_TRUE(run.process().wait_for_err(ready_line)) << run.err();

  const auto reply = ask(udp_port);
  ASSERT_TRUE(reply) << run.err();
  EXPECT_EQ(*reply, std::string("\x0A\x09") + "127.0.0.1" + "\x10" + varint(tcp_port));
  EXPECT_NE(run.err().find("Debug: Discovery responder: response: address: \"127.0.0.1\" port: " +
                           std::to_string(tcp_port) + "\n"),
            std::string::npos)
      << run.err();

  // A new configuration without a listen address switches it off.
  run.write_config(base_config + discovery);
  const pid_t daemon = run.daemon_pid();
  // kill() with pid 0 would signal the test's own process group.
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGHUP);
  // The first ready line is already in the log, so the second marks the reload.
  ASSERT_TRUE(run.process().wait_for_err(ready_line, 2)) << run.err();
  EXPECT_EQ(process_t::count(run.err(), "Notice: Discovery responder: disabled\n"), 1u) << run.err();
  // With no reply, this takes the full 3 seconds of the poll.
  EXPECT_FALSE(ask(udp_port));

  expect_clean_stop(run);
}

}  // namespace
}  // namespace vx::test
