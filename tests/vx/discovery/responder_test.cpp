/*
 * Runs real responders on loopback sockets and checks what they bind, answer and log. The fixture
 * owns one io_context that responder and clients share, so nothing moves until a test runs it;
 * exchange() sends datagrams and then drives the context until enough replies are in. Each
 * responder is given a listen endpoint that it merely announces, and a separate UDP port to bind.
 * Besides the replies, the tests cover sharing a port, falling back to IPv4, bind errors and
 * destruction with a request pending.
 */
#include "vx/discovery/responder.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include "vx/discovery/udp_peer.hpp"  // tests/vx/discovery

namespace vx::discovery {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::bytes;
using test::log_capture_t;
using test::request;
using test::run_until;
using test::udp_peer_t;

const std::string wrong = "Discovery responder: wrong message received";
const std::string sent = "Discovery responder: async_send_to: Success";

class responder_test : public ::testing::Test {
protected:
  // A responder on a free port of its own.
  std::unique_ptr<responder_t> make(const char* listen_address, unsigned short listen_port = 7000,
                                    unsigned short port = 0) {
    // Port 0 lets the system pick a free one, so tests do not collide with each other or with a
    // running service.
    return std::make_unique<responder_t>(io, port, tcp::endpoint(make_address(listen_address), listen_port));
  }

  static udp::endpoint on_loopback(const responder_t& responder, const char* loopback = "127.0.0.1") {
    // Takes just the port from the responder: it is bound to the unspecified address, which is no
    // usable destination.
    return {make_address(loopback), responder.local_endpoint().port()};
  }

  // Sends `datagrams` from `client`, then waits until `replies` have come.
  bool exchange(udp_peer_t& client, const udp::endpoint& to, const std::vector<std::string>& datagrams,
                std::size_t replies) {
    for (const auto& d : datagrams) client.send_to(d, to);
    // The count covers everything the client has received so far, not this call alone: a client
    // that already holds one reply must ask for 2 to wait for the next.
    return run_until(io, [&] { return client.received.size() >= replies; });
  }

  // Declared before the io_context and so destroyed after it, which keeps the capture in place
  // while leftover handlers are torn down.
  log_capture_t log;
  boost::asio::io_context io;
};

TEST_F(responder_test, one_reply_per_request_to_its_source_nothing_for_anything_else) {
  auto responder = make("192.0.2.10");
  udp_peer_t client(io);
  const std::string reply = bytes({0x0A, 0x0A}) + "192.0.2.10" + bytes({0x10, 0xD8, 0x36});
  const std::vector<std::string> not_requests = {
      "", bytes({0, 0, 0, 1}), bytes({1, 0, 0, 0}), bytes({0, 0, 0}), bytes({0, 0, 0, 0, 0}),
      // Cut to the 8-byte buffer, and still not four bytes.
      std::string(9, '\0') + "tail", std::string(100, '\0'),
  };

  // Datagrams are handled in order, so once the request's reply is there
  // every earlier datagram has had its turn.
  std::vector<std::string> datagrams = not_requests;
  // The real request goes last and serves as a marker: its reply shows that the seven bad
  // datagrams before it were handled.
  datagrams.push_back(request);
  ASSERT_TRUE(exchange(client, on_loopback(*responder), datagrams, 1));
  // Each bad datagram is logged once, the empty one included.
  EXPECT_EQ(log.count(wrong), static_cast<int>(not_requests.size()));
  ASSERT_EQ(client.received.size(), 1u);
  EXPECT_EQ(client.received[0].bytes, reply);
  EXPECT_EQ(client.received[0].from, on_loopback(*responder));

  // Another client gets the same bytes at its own address and port.
  udp_peer_t other(io);
  ASSERT_TRUE(exchange(other, on_loopback(*responder), {request, request}, 2));
  for (const auto& r : other.received) EXPECT_EQ(r.bytes, reply);
  ASSERT_TRUE(exchange(client, on_loopback(*responder), {request}, 2));
  EXPECT_EQ(client.received[1].bytes, reply);
  EXPECT_EQ(client.received.size(), 2u);
  EXPECT_EQ(other.received.size(), 2u);
  // One, two and one requests make four sends. A reply can reach the client before the responder's
  // own send handler has run, so the log line is waited for.
  ASSERT_TRUE(run_until(io, [&] { return log.count(sent) == 4; }));
  EXPECT_EQ(log.count(wrong), static_cast<int>(not_requests.size()));
}

TEST_F(responder_test, family_and_reply_follow_the_listen_endpoint) {
  struct case_t {
    const char* listen;
    udp bound_family;
    std::string reply;
    std::string logged;
  };
  const std::string v4_reply = bytes({0x0A, 0x0A}) + "192.0.2.10" + bytes({0x10, 0xD8, 0x36});
  // The announced address decides the socket's family: an IPv4 or mapped address binds IPv4,
  // anything IPv6 binds a v6 socket. With "::" the reply carries no address, only the port.
  const case_t cases[] = {
      {"::", udp::v6(), bytes({0x10, 0xD8, 0x36}), "Discovery responder: response: port: 7000"},
      {"192.0.2.10", udp::v4(), v4_reply, "Discovery responder: response: address: \"192.0.2.10\" port: 7000"},
      {"::ffff:192.0.2.10", udp::v4(), v4_reply,
       "Discovery responder: response: address: \"192.0.2.10\" port: 7000"},
      {"2001:db8::7", udp::v6(), bytes({0x0A, 0x0B}) + "2001:db8::7" + bytes({0x10, 0xD8, 0x36}),
       "Discovery responder: response: address: \"2001:db8::7\" port: 7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    log.clear();
    auto responder = make(c.listen);
    const udp::endpoint local = responder->local_endpoint();
    EXPECT_EQ(local.protocol(), c.bound_family);
    EXPECT_TRUE(local.address().is_unspecified()) << "never bound to the listen address";
    // The response is built and logged once at construction, before any request arrives.
    EXPECT_EQ(log.count(c.logged), 1);

    udp_peer_t client(io);
    ASSERT_TRUE(exchange(client, on_loopback(*responder), {request}, 1));
    EXPECT_EQ(client.received[0].bytes, c.reply);
    if (c.bound_family == udp::v6()) {
      // Dual stack: IPv6 requesters too.
      udp_peer_t client6(io, make_address("::1"));
      ASSERT_TRUE(exchange(client6, on_loopback(*responder, "::1"), {request}, 1));
      EXPECT_EQ(client6.received[0].bytes, c.reply);
    }
  }
}

TEST_F(responder_test, a_second_responder_binds_the_same_port) {
  // All three stay alive together, so each later bind meets a port in use; the third shows that an
  // IPv4 responder can join two dual-stack ones.
  auto first = make("::");
  const unsigned short port = first->local_endpoint().port();
  auto second = make("::", 7001, port);
  EXPECT_EQ(second->local_endpoint().port(), port);
  auto third = make("192.0.2.10", 7002, port);
  EXPECT_EQ(third->local_endpoint().port(), port);
}

// Takes a port with a socket that does not share it.
udp::socket blocker(boost::asio::io_context& io, bool v6_only) {
  udp::socket socket(io, udp::v6());
  // With v6_only the port stays free for IPv4; without it the one socket occupies the port for
  // both families.
  socket.set_option(boost::asio::ip::v6_only(v6_only));
  socket.bind(udp::endpoint(udp::v6(), 0));
  return socket;
}

TEST_F(responder_test, ipv6_refused_falls_back_to_ipv4) {
  udp::socket taken = blocker(io, true);
  const unsigned short port = taken.local_endpoint().port();
  auto responder = make("::", 7000, port);
  // The IPv6 bind fails on the blocked port, and the responder takes the same port number on IPv4
  // instead of another port.
  EXPECT_EQ(responder->local_endpoint(), udp::endpoint(udp::v4(), port));
  const auto lines = log.starting_with("Discovery responder: Cannot bind to [::]:" + std::to_string(port) + ": ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vx::util::log_debug);

  udp_peer_t client(io);
  ASSERT_TRUE(exchange(client, on_loopback(*responder), {request}, 1));
  // The fallback changes the socket, not the answer: the listen address is still "::", so just the
  // port is announced.
  EXPECT_EQ(client.received[0].bytes, bytes({0x10, 0xD8, 0x36}));
}

TEST_F(responder_test, neither_family_binds_throws_the_ipv4_error) {
  // Dual stack this time, so the IPv4 fallback finds the port taken as well.
  udp::socket taken = blocker(io, false);
  const unsigned short port = taken.local_endpoint().port();
  const std::string v4_text = "Cannot bind to 0.0.0.0:" + std::to_string(port) + ": ";
  for (const char* listen : {"::", "127.0.0.1"}) {
    SCOPED_TRACE(listen);
    log.clear();
    try {
      make(listen, 7000, port);
      ADD_FAILURE() << "bound";
    } catch (const boost::system::system_error& e) {
      // The error text must begin with the IPv4 endpoint even when IPv6 was tried first, as the
      // last attempt is the one reported.
      EXPECT_EQ(std::string(e.what()).rfind(v4_text, 0), 0u) << e.what();
      EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    }
    // An IPv4 listen address goes straight to IPv4, so no IPv6 failure may be logged for it.
    const bool tried_v6 = std::string(listen) == "::";
    EXPECT_EQ(log.starting_with("Discovery responder: Cannot bind to [::]:").size(), tried_v6 ? 1u : 0u);
    EXPECT_EQ(log.starting_with("Discovery responder: " + v4_text).size(), 1u);
    EXPECT_TRUE(log.starting_with("Discovery responder: response: ").empty());
  }
}

TEST_F(responder_test, destruction_leaves_nothing_behind) {
  auto responder = make("::");
  const udp::endpoint at = on_loopback(*responder);
  udp_peer_t client(io);
  // A request under way when the responder goes: no reply, no line.
  client.send_to(request, at);
  responder.reset();
  // Drops the lines written while the responder was alive, so whatever is found at the end was
  // logged after its destruction.
  log.clear();
  test::poll(io);
  // Ends the client's pending receive, which would otherwise keep run() below from returning.
  client.stop();
  // A context that has stopped or run out of work returns from run() at once until it is
  // restarted.
  io.restart();
  // Returns when no work is left, so an operation the responder left pending would show up as a
  // hang here.
  io.run();
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(client.received.empty());
}

}  // namespace
}  // namespace vx::discovery
