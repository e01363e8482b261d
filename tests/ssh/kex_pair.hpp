#pragma once

// Two key-exchange drivers back to back in one process, with a stand-in for
// the transport layer on each side that passes key-exchange packets the way
// the transport layer does: only when the driver asked, never from inside
// the driver's own call, and a KEXINIT to an idle side starts a passive
// exchange.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ssh/exception.hpp"
#include "ssh/kex_impl.hpp"
#include "ssh/newkeys.hpp"

namespace zt::ssh::test {

class kex_endpoint_t final : public transport::kex_t::delegate_t {
public:
  kex_endpoint_t(boost::asio::io_context& io, transport::kex_impl_t::registry_getter_t getter, bool is_server,
                 std::string local_version, std::string remote_version)
      : kex(std::make_unique<transport::kex_impl_t>(io, std::move(getter), is_server, std::move(local_version),
                                                    std::move(remote_version))),
        io_(io) {}

  void connect(kex_endpoint_t* peer) { peer_ = peer; }

  void start_active() {
    running = true;
    kex->start_active(this);
  }

  // Packets from the peer; a test may also inject its own.
  void deliver(std::string payload) {
    if (inbound_filter && !inbound_filter(payload)) return;
    inbox.push_back(std::move(payload));
    schedule();
  }

  void kex_done(transport::newkeys_t new_keys, std::string exchange_hash) override {
    running = false;
    ++completed;
    keys = std::move(new_keys);
    hash = std::move(exchange_hash);
    schedule();
  }

  void kex_failed(const exception_t& failure) override {
    running = false;
    error = failure;
    stopped = true;
  }

  void send_kex_packet(std::string payload) override {
    sent.push_back(payload);
    if (peer_ != nullptr && !drop_output) {
      boost::asio::post(io_, [peer = peer_, payload = std::move(payload)]() mutable { peer->deliver(std::move(payload)); });
    }
  }

  void want_kex_packet() override {
    wants = true;
    schedule();
  }

  std::unique_ptr<transport::kex_impl_t> kex;
  std::deque<std::string> inbox;
  std::vector<std::string> sent;
  std::optional<transport::newkeys_t> keys;
  std::string hash;
  std::optional<exception_t> error;  // thrown out of the driver or reported through kex_failed
  int completed = 0;
  bool running = false;
  bool wants = false;
  bool stopped = false;
  bool drop_output = false;
  // May change a received payload, or drop it by returning false.
  std::function<bool(std::string&)> inbound_filter;

private:
  void schedule() {
    boost::asio::post(io_, [this] { pump(); });
  }

  void pump() {
    while (!stopped && !inbox.empty()) {
      const std::string payload = std::move(inbox.front());
      inbox.pop_front();
      try {
        if (!running) {
          running = true;
          kex->start_passive(this, payload.data(), payload.size());
        } else if (running && wants) {
          wants = false;
          kex->handle_packet(payload.data(), payload.size());
        } else {
          inbox.push_front(payload);
          return;
        }
      } catch (const exception_t& failure) {
        error = failure;
        stopped = true;
      }
    }
  }

  boost::asio::io_context& io_;
  kex_endpoint_t* peer_ = nullptr;
};

inline const std::string client_identification = "SSH-2.0-OLMA_11.0";
inline const std::string server_identification = "SSH-2.0-PeerTest_1.0 with comment";

struct kex_pair_t {
  kex_pair_t(boost::asio::io_context& io, transport::kex_impl_t::registry_getter_t client_registry,
             transport::kex_impl_t::registry_getter_t server_registry)
      : client(io, std::move(client_registry), false, client_identification, server_identification),
        server(io, std::move(server_registry), true, server_identification, client_identification) {
    client.connect(&server);
    server.connect(&client);
  }

  // Both sides send KEXINIT at once, as transport layers do when they start.
  void start() {
    client.start_active();
    server.start_active();
  }

  kex_endpoint_t client;
  kex_endpoint_t server;
};

// Both directions of the two key sets work together: what one side seals the
// other opens, and the MACs agree.
inline bool keys_match(transport::newkeys_t& sender, transport::newkeys_t& receiver) {
  std::string plain(64, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 1);
  std::string wire = plain;
  if (sender.out_cipher->block_size() != receiver.in_cipher->block_size()) return false;
  sender.out_cipher->encrypt(wire.data(), wire.size());
  if (wire == plain) return false;
  receiver.in_cipher->decrypt(wire.data(), wire.size());
  if (wire != plain) return false;
  return sender.out_mac->length() == receiver.in_mac->length() &&
         sender.out_mac->compute(3, plain.data(), plain.size()) == receiver.in_mac->compute(3, plain.data(), plain.size());
}

}  // namespace zt::ssh::test
