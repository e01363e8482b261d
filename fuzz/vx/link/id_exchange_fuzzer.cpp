// Feeds the id exchange's two decoders: the server's reading of the client's
// method-specific bytes and the client's reading of the server's reply. The
// first input byte picks the side and, for the server, the user name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "id_exchange.pb.h"
#include "ssh/exception.hpp"
#include "vx/link/id_exchange.hpp"

namespace {

// Stands in for the client's transport: all three strings are "kolbe", outgoing packets are
// dropped, and failures are counted so that the client branch can tell a reported refusal from a
// silent one.
class client_delegate_t final : public zt::ssh::userauth::client::auth_method_t::delegate_t {
public:
  const std::string& session_id() override { return text_; }
  const std::string& user_name() override { return text_; }
  const std::string& service_name() override { return text_; }
  void send_packet(std::string) override {}
  void abort() override {}
  void fail(const zt::ssh::exception_t&) override { ++failures; }
  int failures = 0;

private:
  std::string text_ = "kolbe";
};

// Keeps what the server side decided and sent for the checks after the exchange. The getters
// return references to `user`, so it is set before start.
class server_delegate_t final : public zt::ssh::userauth::server::auth_method_t::delegate_t {
public:
  const std::string& session_id() override { return user; }
  const std::string& user_name() override { return user; }
  const std::string& service_name() override { return user; }
  void request_packet() override {}
  void send_packet(std::string payload) override { sent = std::move(payload); }
  void auth_method_done(bool ok) override { verdict = ok ? 1 : 0; }
  void fail(const zt::ssh::exception_t&) override {}

  std::string user;
  std::string sent;
  // -1 until auth_method_done is called, then 1 for accepted or 0 for refused.
  int verdict = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  const vx::link::node_id_t own(0x1234ABCD);

  if (mode & 1) {
    boost::asio::io_context io;
    vx::link::node_id_t client_id;
    server_delegate_t delegate;
    // Mode 3 gives "kolbe" and mode 1 gives "kolbe2"; the check below tolerates acceptance only
    // for the first.
    delegate.user = (mode & 2) ? "kolbe" : "kolbe2";
    bool thrown = false;
    {
      vx::link::server_id_exchange_t exchange(io, own, &client_id);
      try {
        exchange.start(&delegate, bytes, length);
      } catch (const zt::ssh::exception_t&) {
        thrown = true;
      }
      // Runs the handlers that are ready without waiting for later ones. The exchange then goes
      // out of scope before its results are judged.
      io.poll();
    }
    // A throw from start and a verdict exclude each other.
    if (thrown && delegate.verdict != -1) std::abort();
    if (delegate.verdict == 1) {
      // Accepted: a node id was stated, and the reply carries ours.
      if (!client_id || !(mode & 2) || delegate.sent.empty() || delegate.sent[0] != 60) std::abort();
      vx::link::ServerAuthMessage reply;
      // The first byte, 60, is cut off before the rest is parsed as the reply.
      if (!reply.ParseFromString(delegate.sent.substr(1)) || reply.node_id() != own.value()) std::abort();
    } else if (client_id) {
      // Without acceptance the client's id must stay unset.
      std::abort();
    }
  } else {
    vx::link::node_id_t server_id;
    vx::link::client_id_exchange_t exchange(own, &server_id);
    client_delegate_t delegate;
    std::string payload;
    // The request comes first, as in a real exchange; its payload is not examined.
    exchange.write_request(delegate, payload);
    try {
      exchange.on_packet(bytes, length);
      // A reply taken without a throw must yield the server's id or a reported failure; one that
      // throws must leave the id unset.
      if (!server_id && delegate.failures == 0) std::abort();
    } catch (const zt::ssh::exception_t&) {
      if (server_id) std::abort();
    }
  }
  return 0;
}
