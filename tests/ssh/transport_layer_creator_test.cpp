/*
 * Takes transport_layer_creator_t from a connected socket to its completion callback and checks
 * what the callback gets and what the peer sees. One fixture joins a client and a server over
 * loopback TCP and runs their io_context until both have completed. The fixture derived from it
 * puts a single creator on a fake socket, where the test plays the peer: it starts the creator,
 * feeds bytes, polls and reads the recorded output. Completions land in a layer_outcome_t, whose
 * call count shows a callback that came early, twice or not at all.
 */
#include "ssh/transport_layer_creator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/fake_socket.hpp"         // tests/ssh
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/packet_test_util.hpp"          // tests/ssh
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh

namespace zt::ssh::test {
namespace {

using namespace std::chrono_literals;
using transport::role_t;
using transport::transport_layer_creator_t;
using transport::transport_layer_t;

// Packets before the first NEWKEYS travel in the clear.
std::string plain_packet(const std::string& payload) {
  // The whole packet must fill a multiple of 8 bytes with at least 4 bytes of padding. A 10-byte
  // payload gives 15 % 8 = 7 and so a padding of 1, which is raised to 9. The length field then
  // holds 10 + 9 + 1 = 20 and the packet takes 24 bytes.
  std::size_t padding = 8 - (payload.size() + 5) % 8;
  if (padding < 4) padding += 8;
  util::out_payload_t out;
  out.put_uint32(static_cast<std::uint32_t>(payload.size() + padding + 1));
  out.put_byte(static_cast<unsigned char>(padding));
  out.put_raw(payload);
  out.put_raw(std::string(padding, '\0'));
  return out.str();
}

// The version line and the clear packets a peer wrote.
struct plain_stream_t {
  std::string version;
  std::vector<std::string> payloads;
};

// Works only on output from before NEWKEYS, since it reads lengths and payloads unencrypted.
// Without a CRLF the result stays empty, and a packet cut off at the end is left out.
plain_stream_t parse_plain(const std::string& wire) {
  plain_stream_t result;
  const std::size_t eol = wire.find("\r\n");
  if (eol == std::string::npos) return result;
  result.version = wire.substr(0, eol);
  std::size_t at = eol + 2;
  while (wire.size() - at >= 5) {
    util::in_payload_t in(wire.data() + at, wire.size() - at);
    const std::uint32_t length = in.read_uint32();
    if (wire.size() - at < 4 + length) break;
    const unsigned char padding = in.read_byte();
    // The length field counts the padding-length byte, the payload and the padding, but not
    // itself: length 20 with 9 bytes of padding leaves a payload of 10, and the next packet starts
    // 24 bytes on.
    result.payloads.push_back(wire.substr(at + 5, length - padding - 1));
    at += 4 + length;
  }
  return result;
}

// A repeated completion could overwrite the other two fields unnoticed, so the calls are counted.
struct layer_outcome_t {
  int calls = 0;
  std::optional<error_record_t> error;
  std::unique_ptr<transport_layer_t> transport;
};

// Holds outcome by reference, so outcome must exist for as long as the creator may still complete.
// The error is turned into a record inside the call, and the transport is kept so that the test
// can go on using the connection.
transport_layer_creator_t::completion_t recorder(layer_outcome_t& outcome) {
  return [&outcome](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
    ++outcome.calls;
    if (error) outcome.error = record(*error);
    outcome.transport = std::move(transport);
  };
}

class transport_layer_creator_test : public ::testing::Test {
protected:
  // Handlers run one at a time so that done is asked again after each. The 50 ms limit on a wait
  // brings the loop back to the deadline even when nothing arrives.
  void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    ASSERT_TRUE(done()) << "timed out";
  }
  void poll() {
    io.restart();
    io.poll();
  }

  // Both ends on loopback TCP.
  void connect(std::shared_ptr<rsa_trust_t::state_t> trust = std::make_shared<rsa_trust_t::state_t>(),
               const std::string& expected_host_pem = rsa_pem()) {
    // By default the client expects the key that the server presents; a test passes another one to
    // make the client refuse it.
    auto [a, b] = tcp_pair(io);
    client.create_transport_layer(tap(std::move(a), SIZE_MAX, client_wire), role_t::client,
                                  client_factory(io, expected_host_pem, std::move(trust)), recorder(client_outcome));
    server.create_transport_layer(tap(std::move(b), SIZE_MAX, server_wire), role_t::server,
                                  server_factory(io, rsa_pem()), recorder(server_outcome));
  }

  // Declared first and so destroyed last, after the creators and transports that were built on it.
  boost::asio::io_context io;
  transport_layer_creator_t client{io};
  transport_layer_creator_t server{io};
  layer_outcome_t client_outcome;
  layer_outcome_t server_outcome;
  std::shared_ptr<std::string> client_wire = std::make_shared<std::string>();
  std::shared_ptr<std::string> server_wire = std::make_shared<std::string>();
};

TEST_F(transport_layer_creator_test, both_ends_become_ready_for_user_authentication) {
  auto trust = std::make_shared<rsa_trust_t::state_t>();
  connect(trust);
  EXPECT_EQ(client_outcome.calls, 0) << "never from inside create_transport_layer";
  run_until([&] { return client_outcome.calls && server_outcome.calls; });
  ASSERT_FALSE(client_outcome.error) << client_outcome.error->description;
  ASSERT_FALSE(server_outcome.error) << server_outcome.error->description;
  ASSERT_TRUE(client_outcome.transport);
  ASSERT_TRUE(server_outcome.transport);
  EXPECT_EQ(client_outcome.transport->session_id(), server_outcome.transport->session_id());
  EXPECT_FALSE(client_outcome.transport->session_id().empty());
  EXPECT_EQ(trust->checks, 1);
  EXPECT_EQ(client_wire->rfind("SSH-2.0-OLMA_11.0\r\n", 0), 0u);
  EXPECT_EQ(server_wire->rfind("SSH-2.0-OLMA_11.0\r\n", 0), 0u);

  // The handed-over transports carry service messages.
  recording_service_t on_server;
  server_outcome.transport->set_service_delegate(&on_server);
  server_outcome.transport->request_packet();
  client_outcome.transport->send(std::string("\x32hello", 6));
  run_until([&] { return !on_server.packets.empty(); });
  EXPECT_EQ(on_server.packets[0], std::string("\x32hello", 6));
  EXPECT_EQ(client_outcome.calls, 1);
  EXPECT_EQ(server_outcome.calls, 1);
}

TEST_F(transport_layer_creator_test, untrusted_host_key_fails_both_ends) {
  auto trust = std::make_shared<rsa_trust_t::state_t>();
  // The client expects a different key from the one the server presents, so the exchange ends at
  // the client. It reports reason 3, not the 11 that disconnect_reason_of gives for the bare code,
  // and the server completes with the reason it read from the DISCONNECT.
  connect(trust, rsa_pem(1024, 1));
  run_until([&] { return client_outcome.calls && server_outcome.calls; });
  EXPECT_EQ(trust->refusals, 1);
  ASSERT_TRUE(client_outcome.error);
  EXPECT_EQ(client_outcome.error->code, make_error_code(host_key_signature_mismatch));
  EXPECT_EQ(client_outcome.error->reason, 3u);
  ASSERT_TRUE(server_outcome.error);
  EXPECT_EQ(server_outcome.error->code, make_disconnect_error_code(3));
  EXPECT_FALSE(client_outcome.transport);
  EXPECT_FALSE(server_outcome.transport);
}

TEST_F(transport_layer_creator_test, server_refuses_another_service) {
  // Only the server is renamed. The client still asks for its default service, so the refusal
  // comes after the key exchange, and the server's reason 7 reaches the client as a disconnect
  // code.
  server.set_service_name("ssh-connection");
  connect();
  run_until([&] { return client_outcome.calls && server_outcome.calls; });
  ASSERT_TRUE(server_outcome.error);
  EXPECT_EQ(server_outcome.error->code, make_error_code(service_not_available));
  EXPECT_EQ(server_outcome.error->reason, 7u);
  ASSERT_TRUE(client_outcome.error);
  EXPECT_EQ(client_outcome.error->code, make_disconnect_error_code(7));
  EXPECT_EQ(client_outcome.error->description, "");
}

TEST_F(transport_layer_creator_test, rekey_limits_reach_the_transport_layer) {
  // The hour cannot pass during the test, so only the volume can start a rekey: twenty messages of
  // 1001 bytes make 20020, nearly five times the limit of 4096.
  server.set_rekey_limits({1h, 4096});
  client.set_rekey_limits({1h, 4096});
  connect();
  run_until([&] { return client_outcome.calls && server_outcome.calls; });
  ASSERT_TRUE(client_outcome.transport && server_outcome.transport);
  // 20 KB of service messages cross several rekeys started by the volume.
  recording_service_t on_server;
  server_outcome.transport->set_service_delegate(&on_server);
  // One request lets one message through, so the hook asks again after each. Without it the
  // remaining messages would be held and the wait would time out.
  on_server.on_packet_hook = [&](const std::string&) { server_outcome.transport->request_packet(); };
  server_outcome.transport->request_packet();
  for (int i = 0; i < 20; ++i) client_outcome.transport->send("\xc8" + std::string(1000, static_cast<char>(i)));
  run_until([&] { return on_server.packets.size() == 20; });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(on_server.packets[i], "\xc8" + std::string(1000, static_cast<char>(i)));
  EXPECT_TRUE(on_server.errors.empty());
  // The delegate was set after the first exchange, so what it counts are rekeys.
  EXPECT_GE(on_server.kex_done, 1);
}

class creator_script_test : public transport_layer_creator_test {
protected:
  void start(role_t role) {
    creator.create_transport_layer(std::make_unique<fake_socket_t>(io, socket), role,
                                   role == role_t::client ? std::unique_ptr<transport::algo_factory_t>(client_factory(io))
                                                          : server_factory(io, rsa_pem()),
                                   recorder(outcome));
  }
  void feed(const std::string& bytes) { fake_socket_t::feed(io, socket, bytes); }

  // Shared with the fake socket, so that closed and output can still be read once the creator and
  // its socket are gone.
  std::shared_ptr<fake_socket_state_t> socket = std::make_shared<fake_socket_state_t>();
  std::unique_ptr<transport_layer_creator_t> owned = std::make_unique<transport_layer_creator_t>(io);
  // Refers to the object in owned, so neither this reference nor start may be used after
  // owned.reset().
  transport_layer_creator_t& creator = *owned;
  layer_outcome_t outcome;
};

TEST_F(creator_script_test, bad_version_line_fails_without_a_disconnect) {
  start(role_t::server);
  // A DISCONNECT is a packet, and packets may only follow a valid version exchange. The output
  // therefore ends with our version line, while the caller still finds reason 2 in the error.
  feed("hello\r\n");
  poll();
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, make_error_code(protocol_error));
  EXPECT_EQ(outcome.error->reason, 2u);
  EXPECT_EQ(outcome.error->description, "");
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(socket->output, "SSH-2.0-OLMA_11.0\r\n");
}

TEST_F(creator_script_test, socket_error_during_the_version_exchange) {
  // The very first read fails, yet the completion waits until io runs. The error keeps the
  // socket's code, but its reason is 2 here, where disconnect_reason_of gives 10 for the same
  // code.
  socket->fail_read_at = 0;
  start(role_t::client);
  EXPECT_EQ(outcome.calls, 0);
  poll();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error->code, boost::system::error_code(boost::asio::error::connection_reset));
  EXPECT_EQ(outcome.error->reason, 2u);
}

TEST_F(creator_script_test, destroying_during_the_version_exchange_closes_the_socket) {
  start(role_t::client);
  poll();
  // Destruction drops the completion instead of calling it. The peer's version line has not come,
  // so no goodbye is written either.
  owned.reset();
  poll();
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(socket->output, "SSH-2.0-OLMA_11.0\r\n");
}

TEST_F(creator_script_test, destroying_during_the_first_key_exchange_says_goodbye) {
  start(role_t::client);
  feed("SSH-2.0-peer\r\n");
  poll();
  // Our KEXINIT follows the peer's version line without waiting for the peer's own. The goodbye
  // can be parsed the same way later, because no NEWKEYS has been sent.
  plain_stream_t wire = parse_plain(socket->output);
  EXPECT_EQ(wire.version, "SSH-2.0-OLMA_11.0");
  ASSERT_EQ(wire.payloads.size(), 1u);
  EXPECT_EQ(wire.payloads[0][0], 20) << "KEXINIT at once";
  owned.reset();
  poll();
  wire = parse_plain(socket->output);
  ASSERT_EQ(wire.payloads.size(), 2u);
  const auto goodbye = as_disconnect(wire.payloads[1]);
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->reason, 11u);
  EXPECT_EQ(goodbye->description, "Disconnected by application");
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(creator_script_test, peer_disconnect_during_the_first_key_exchange_completes_once) {
  start(role_t::server);
  // The packet behind the DISCONNECT must not lead to a second completion, and neither must
  // destroying the creator further down.
  feed("SSH-2.0-peer\r\n" + plain_packet(make_disconnect(13, "changed my mind")) + plain_packet("\x02\0\0\0\0"));
  poll();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error->code, make_disconnect_error_code(13));
  EXPECT_EQ(outcome.error->description, "changed my mind");
  EXPECT_FALSE(outcome.transport);
  EXPECT_TRUE(socket->closed);
  const plain_stream_t wire = parse_plain(socket->output);
  for (const std::string& payload : wire.payloads) EXPECT_NE(payload[0], 1) << "no DISCONNECT answers one";
  owned.reset();
  poll();
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(creator_script_test, protocol_error_during_the_first_key_exchange) {
  // The literal contains zero bytes, so its length is given: number and flag (2), text (4 + 1),
  // empty language tag (4) and the extra z make 12.
  start(role_t::client);
  // SSH_MSG_DEBUG with a byte after its fields.
  feed("SSH-2.0-peer\r\n" + plain_packet(std::string("\x04\x01\0\0\0\x01x\0\0\0\0z", 12)));
  poll();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error->description, "Transport layer: Invalid message format");
  const plain_stream_t wire = parse_plain(socket->output);
  ASSERT_FALSE(wire.payloads.empty());
  const auto goodbye = as_disconnect(wire.payloads.back());
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->reason, 2u);
  EXPECT_EQ(goodbye->description, "Transport layer: Invalid message format");
}

// Nobody asks for a service message before the first key exchange is over:
// instead of holding it and reading nothing more (the DISCONNECT behind it
// included), the connection ends at once.
TEST_F(creator_script_test, a_service_message_before_the_first_key_exchange_ends_the_connection) {
  // If the second packet were read, the outcome would carry its reason 11 and its text instead of
  // reason 2.
  start(role_t::server);
  feed("SSH-2.0-peer\r\n" + plain_packet(std::string("\x32\0\0\0\x05kolbe", 10)) +
       plain_packet(make_disconnect(11, "never read")));
  poll();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error->reason, 2u);
  EXPECT_EQ(outcome.error->description, "Transport layer: Unexpected message: 50");
  EXPECT_TRUE(socket->closed);
  const plain_stream_t wire = parse_plain(socket->output);
  ASSERT_FALSE(wire.payloads.empty());
  const auto goodbye = as_disconnect(wire.payloads.back());
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->reason, 2u);
}

}  // namespace
}  // namespace zt::ssh::test
