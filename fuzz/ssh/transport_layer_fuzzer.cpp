// A hostile peer against the transport layer and the services on it (service
// request, user authentication on both sides): the input scripts received
// payloads and the local events between them (key exchanges finishing,
// rekey timers, service requests and sends). Everything must end in an
// orderly way: no fault, no leak, no exception out of the event loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "ssh/error.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/out_payload.hpp"
#include "ssh/publickey_accept_all.hpp"  // tests/ssh
#include "ssh/service_request.hpp"
#include "ssh/signature_capable_hostkeys.hpp"
#include "ssh/transport_layer_impl.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh
#include "ssh/userauth_client.hpp"
#include "ssh/userauth_client_methods.hpp"
#include "ssh/userauth_messages.hpp"
#include "ssh/userauth_server.hpp"
#include "ssh/userauth_server_publickey.hpp"

namespace {

using namespace zt::ssh;
using namespace zt::ssh::test;
using transport::transport_layer_t;

// Builds a transport layer on fake packet, key exchange and timer objects, hands it to the service
// chosen by the first byte, then reads operations from the input until none is left. The fakes'
// shared state outlives the layer, so the loop can inspect it and inject events through it.
// Ownership of the layer moves between the services and their callbacks, and the loop therefore
// checks a liveness cell before it uses the raw pointer.
struct input_t {
  const std::uint8_t* data;
  std::size_t size;

  bool empty() const { return size == 0; }
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // A 2-byte length, then that many bytes (or what is left).
  std::string packet() {
    std::size_t length = std::size_t{byte()} << 8;
    length |= byte();
    if (length > size) length = size;
    std::string bytes(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    return bytes;
  }
};

// Generated on first use and kept for the process, as making an RSA key in each run would be slow.
// The blob and the signature below derive from this same key, so they match each other.
const std::string& client_key_pem() {
  static const std::string pem = rsa_pem(1024);
  return pem;
}

const std::string& client_key_blob() {
  static const std::string blob = rsa_blob(client_key_pem());
  return blob;
}

// A good signature of "kolbe" for "ssh-connection" over the fake session id.
const std::string& client_signature() {
  static const std::string signature = [] {
    boost::asio::io_context io;
    auto key = signature_capable_hostkey::make_ssh_rsa(io, client_key_pem());
    std::string blob;
    // The callback writes to the local blob, so io.run() has to finish the signing before blob is
    // returned.
    key->sign(userauth::publickey_signed_data("session-id", "kolbe", "ssh-connection", "ssh-rsa", key->public_key()),
              [&](const exception_t*, std::string b) { blob = std::move(b); });
    io.run();
    return blob;
  }();
  return signature;
}

// One byte modulo the table size: 7 in a table of three picks entry 1. An exhausted input picks
// entry 0.
template <std::size_t N>
const char* pick(input_t& in, const char* const (&table)[N]) {
  return table[in.byte() % N];
}

// Well-formed messages of the services, so that the input reaches past the
// parsers into the state machines; the choices come from the input.
std::string structured_message(input_t& in) {
  // The names steer server_app_t: "more" makes it ask for further methods, and the odd lengths of
  // "kolbe" and "odd" make reject_context_change return true. The ready-made signature covers
  // "kolbe" only.
  static const char* const users[] = {"kolbe", "more", "odd", ""};
  static const char* const services[] = {"ssh-connection", "ssh-userauth", "other"};
  static const char* const methods[] = {"publickey", "none", "x"};
  static const char* const algorithms[] = {"ssh-rsa", "ssh-dss", ""};
  static const char* const lists[] = {"publickey", "none,publickey", "", "a,,b"};
  util::out_payload_t out;
  const std::uint8_t kind = in.byte();
  // The same byte also decides the trailing byte below: 0x80 is 128, and 128 % 7 is 2, so it gives
  // message 52 followed by a surplus zero.
  switch (kind % 7) {
    case 0: {  // SSH_MSG_USERAUTH_REQUEST
      out.put_byte(50);
      out.put_string(pick(in, users));
      out.put_string(pick(in, services));
      const std::string method = pick(in, methods);
      out.put_string(method);
      if (method == "publickey") {
        const bool signed_request = in.byte() & 1;
        out.put_bool(signed_request);
        out.put_string(pick(in, algorithms));
        out.put_string(in.byte() & 1 ? client_key_blob() : in.packet());
        // The signature field is present only if the flag written above was true. The prepared one
        // fits just the combination it was made for, so other users, services, algorithms or key
        // blobs exercise the mismatch.
        if (signed_request) out.put_string(in.byte() & 1 ? client_signature() : in.packet());
      }
      break;
    }
    case 1:  // SSH_MSG_USERAUTH_FAILURE
      out.put_byte(51);
      out.put_string(pick(in, lists));
      out.put_bool(in.byte() & 1);
      break;
    case 2:
      // SSH_MSG_USERAUTH_SUCCESS has no fields.
      out.put_byte(52);
      break;
    case 3:  // SSH_MSG_USERAUTH_BANNER
      out.put_byte(53);
      out.put_string(in.packet());
      out.put_string("");
      break;
    case 4:  // SSH_MSG_USERAUTH_PK_OK
      out.put_byte(60);
      out.put_string(pick(in, algorithms));
      out.put_string(in.byte() & 1 ? client_key_blob() : in.packet());
      break;
    case 5:  // SSH_MSG_SERVICE_REQUEST or SSH_MSG_SERVICE_ACCEPT
      out.put_byte(in.byte() & 1 ? 5 : 6);
      out.put_string(pick(in, services));
      break;
    case 6:  // a transport message
      // The fields are those of a disconnect (1): reason, description, language. With 2, an ignore
      // message, the same bytes follow, so the reason stands where the length of its data string
      // belongs.
      out.put_byte(in.byte() & 1 ? 2 : 1);
      out.put_uint32(in.byte());
      out.put_string(in.packet());
      out.put_string("");
      break;
  }
  // Sometimes a byte too many.
  if (kind & 0x80) out.put_byte(0);
  return out.str();
}

// Server-side policy: "publickey" with "ssh-rsa" keys that are all trusted,
// and a few more attempts after each failure.
class server_app_t final : public userauth::server::auth_t::delegate_t {
public:
  server_app_t(boost::asio::io_context& io, userauth::server::auth_t& auth) : auth_(auth) {
    auto algos = std::make_unique<userauth::server::publickey::algo_factory_impl_t>();
    add_ssh_rsa_accept_all(*algos, io);
    userauth::server::add_publickey(methods_, io, std::move(algos), "ssh-connection");
  }

  userauth::server::auth_method_factory_impl_t& method_factory() override { return methods_; }
  // Decided by length alone: "kolbe" and "odd" return true, "more" and the empty name false, so
  // both answers can be reached from the users table.
  bool reject_context_change(const userauth::server::auth_context_t&, const std::string& user) override {
    return user.size() % 2 == 1;
  }
  void on_failure(const userauth::server::auth_context_t&, bool, std::unique_ptr<transport_layer_t> t) override {
    // Failures 1 to 7 start authentication again on the same transport; the eighth parks it in
    // kept, which bounds the restarts.
    if (++failures_ < 8) {
      auth_.start(std::move(t), this);
    } else {
      kept = std::move(t);
    }
  }
  bool need_more_methods(const userauth::server::auth_context_t& context) override {
    return context.user == "more";
  }
  void on_success(const userauth::server::auth_context_t&, std::unique_ptr<transport_layer_t> t) override {
    kept = std::move(t);
  }
  void on_error(const boost::system::error_code&) override {}

  // Holds the transport after a success or the last failure, so the layer stays alive and later
  // operations still reach it.
  std::unique_ptr<transport_layer_t> kept;

private:
  userauth::server::auth_t& auth_;
  userauth::server::auth_method_factory_impl_t methods_;
  int failures_ = 0;
};

// poll() never waits for work, but it leaves the io_context stopped once nothing is left. Without
// restart() the next call would return without running new handlers.
void run(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  input_t in{bytes, size};
  const int mode = in.byte() % 5;

  boost::asio::io_context io;
  auto packets = std::make_shared<fake_packet_layer_t::state_t>();
  auto kex = std::make_shared<fake_kex_t::state_t>();
  auto timer = std::make_shared<fake_timer_t::state_t>();
  recording_service_t first_service;
  transport::rekey_limits_t limits;
  // Ranges from 64 to 2104 bytes (255 * 8 + 64), low enough for a short input to reach the volume
  // limit.
  limits.volume = 64 + in.byte() * 8u;

  std::unique_ptr<transport_layer_t> owned = std::make_unique<transport::transport_layer_impl_t>(
      io, &first_service, std::make_unique<fake_packet_layer_t>(packets), std::make_unique<fake_kex_t>(kex),
      std::make_unique<fake_timer_t>(timer), limits);
  // Fetched before owned is moved away. A null in the cell means that the layer is gone, whoever
  // owned it last.
  const auto alive = static_cast<transport::transport_layer_impl_t*>(owned.get())->liveness_cell();
  // Moving the unique_ptr doesn't move the object, so this pointer stays valid for as long as the
  // cell is not null.
  transport_layer_t* layer = owned.get();

  // The services, all declared before anything that may hold the transport.
  transport::service_acceptor_t acceptor;
  transport::service_requestor_t requestor(io);
  userauth::server::auth_t server_auth(io);
  server_app_t server_app(io, server_auth);
  userauth::client::auth_t client_auth(io);
  // Declared after the services, so it is destroyed before them and a transport parked here goes
  // while they still exist.
  std::unique_ptr<transport_layer_t> returned;
  int client_attempts = 0;

  // Declared apart from its assignment because the lambda passes client_done on to the next
  // attempt.
  std::function<void(const boost::system::error_code&, userauth::client::auth_t::auth_result_t,
                     std::set<std::string>, std::unique_ptr<transport_layer_t>)>
      client_done;
  client_done = [&](const boost::system::error_code&, userauth::client::auth_t::auth_result_t result,
                    std::set<std::string> can_continue, std::unique_ptr<transport_layer_t> t) {
    // The counter moves only when a transport came back without success. Together with the first
    // attempt this allows eight in all, after which the transport goes to returned.
    if (t && result != userauth::client::auth_t::succeeded && ++client_attempts < 8) {
      std::unique_ptr<userauth::client::auth_method_t> method;
      if (can_continue.count("publickey")) {
        method = std::make_unique<userauth::client::auth_method::publickey_t>(
            signature_capable_hostkey::make_ssh_rsa(io, client_key_pem()));
      } else {
        method = std::make_unique<userauth::client::auth_method::none_t>();
      }
      client_auth.authenticate(std::move(t), std::move(method), "kolbe", "ssh-connection", client_done);
      return;
    }
    returned = std::move(t);
  };

  switch (mode) {
    case 0:
      break;  // the first service stays: transport messages and key exchanges only
    case 1:
      // A transport handed back is moved into a posted handler, so it is destroyed when the loop
      // runs that handler and not while the layer's own code is still on the stack.
      acceptor.accept(std::move(owned), {"ssh-userauth"},
                      [&](const exception_t*, std::string, std::unique_ptr<transport_layer_t> t) {
                        // Handed back with an error from inside the layer's own call.
                        if (t) boost::asio::post(io, [t = std::move(t)] {});
                      });
      break;
    case 2:
      requestor.request(std::move(owned), "ssh-userauth",
                        [&](const exception_t*, std::unique_ptr<transport_layer_t> t) { returned = std::move(t); });
      break;
    case 3:
      server_auth.start(std::move(owned), &server_app);
      break;
    case 4:
      client_auth.authenticate(std::move(owned),
                               std::make_unique<userauth::client::auth_method::publickey_t>(
                                   signature_capable_hostkey::make_ssh_rsa(io, client_key_pem())),
                               "kolbe", "ssh-connection", client_done);
      break;
  }

  // Ends for any input, since each round consumes at least the operation byte.
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    // Read afresh for every operation, because an earlier one may have destroyed the layer.
    const bool layer_alive = *alive != nullptr;
    switch (op % 12) {
      case 0:
      case 1:
      case 2: {
        std::string payload = op % 12 == 0 ? in.packet() : structured_message(in);
        // Delivers only against an outstanding receive: 3 receives and 2 deliveries admit one
        // payload, 3 and 3 none. A payload that can't be delivered is dropped, though its bytes
        // are consumed.
        if (packets->delegate != nullptr && packets->receives > packets->delivered)
          fake_packet_layer_t::deliver(packets, payload);
        break;
      }
      case 3:
        if (layer_alive && kex->delegate != nullptr && !kex->destroyed) fake_kex_t::finish(kex);
        break;
      case 4:
        if (layer_alive) fake_timer_t::fire(timer);
        break;
      case 5:
        // Goes through last_delegate, so the request can still be made after the failure case
        // below has cleared delegate.
        if (layer_alive && kex->last_delegate != nullptr && !kex->destroyed) kex->last_delegate->want_kex_packet();
        break;
      case 6:
        // Only in mode 0 does the layer stay with this function; in the other modes it was handed
        // to a service, and direct calls would cut across that service.
        if (layer_alive && mode == 0) {
          layer->request_packet();
          layer->send(in.packet());
        }
        break;
      case 7:
      case 8:
        run(io);
        break;
      case 9: {  // the packet layer fails: framing, MAC or socket
        static const boost::system::error_code errors[] = {
            make_error_code(protocol_error), make_error_code(mac_error), boost::asio::error::connection_reset,
            boost::asio::error::eof};
        const auto& error = errors[in.byte() % 4];
        if (packets->delegate != nullptr) packets->delegate->on_error(error);
        break;
      }
      case 10:
        // The delegate is cleared before kex_failed() runs, so nothing called from there, and no
        // later operation, can end the same exchange twice.
        if (layer_alive && kex->delegate != nullptr && !kex->destroyed)
          std::exchange(kex->delegate, nullptr)->kex_failed(exception_t(make_error_code(host_key_signature_mismatch)));
        break;
      case 11:
        if (!kex->destroyed) {
          // An odd byte arms an exception whose message number is the next byte; an even one
          // disarms it and reads no further.
          if (in.byte() & 1) {
            kex->throw_on_packet = exception_t::unexpected_message(in.byte(), "Key exchange");
          } else {
            kex->throw_on_packet.reset();
          }
        }
        break;
    }
  }
  // Runs the handlers still queued while the services and callbacks they refer to exist; the
  // locals are destroyed only afterwards.
  run(io);
  return 0;
}
