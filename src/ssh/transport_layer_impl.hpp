#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/kex.hpp"
#include "ssh/shared_this.hpp"
#include "ssh/timer.hpp"
#include "ssh/transport.hpp"
#include "ssh/transport_layer.hpp"

namespace zt::ssh::transport {

// When a connection renews its keys: after `interval` or once `volume` bytes
// have been sent since the last key exchange, whichever comes first. A key
// exchange that has not finished `kex_timeout` after it started ends the
// connection, whatever else the peer sends meanwhile.
struct rekey_limits_t {
  std::chrono::milliseconds interval{3'600'000};
  std::uint32_t volume = 1'000'000'000;
  std::chrono::milliseconds kex_timeout{60'000};
};

// Routes received messages to the key exchange, to itself or to the service;
// holds service sends back while a key exchange runs; renews the keys.
//
// What a key exchange holds back counts towards the packet layer's output
// cap, which ends the connection past it. A peer that sends a service
// message between its own KEXINIT and the exchange's end breaks the protocol
// (RFC 4253 section 7.1) and is disconnected: it cannot make this end hold
// back its answers for the length of the exchange.
class transport_layer_impl_t final : public transport_layer_t,
                                     private transport_t::delegate_t,
                                     private kex_t::delegate_t,
                                     public util::shared_this_t<transport_layer_impl_t> {
public:
  // Asks for the first packet and starts the first key exchange at once.
  transport_layer_impl_t(boost::asio::io_context& io_context, transport_layer_t::delegate_t* service,
                         std::unique_ptr<transport_t> transport, std::unique_ptr<kex_t> kex,
                         std::unique_ptr<io::timer_t> rekey_timer, rekey_limits_t limits = {});
  // Sends SSH_MSG_DISCONNECT (11, "Disconnected by application") unless already disconnected.
  ~transport_layer_impl_t() override;
  transport_layer_impl_t(const transport_layer_impl_t&) = delete;
  transport_layer_impl_t& operator=(const transport_layer_impl_t&) = delete;

  void set_service_delegate(transport_layer_t::delegate_t* delegate) override { service_ = delegate; }
  const std::string& session_id() const override;
  void send(std::string payload) override;
  void send_sensitive(std::string& payload) override;
  void request_packet() override;
  void set_message_filter(message_filter_t filter) override;
  void disconnect(std::uint32_t reason, const std::string& description) override;

  // The reason sent to the peer when the packet layer reports `error`.
  static std::uint32_t disconnect_reason_of(const boost::system::error_code& error);

private:
  // transport_t::delegate_t
  void on_packet(const char* payload, std::size_t size) override;
  void on_error(const boost::system::error_code& error) override;
  void on_send_limit_reached() override;
  void on_output_drained() override;

  // kex_t::delegate_t
  void kex_done(newkeys_t keys, std::string exchange_hash) override;
  void kex_failed(const zt::ssh::exception_t& error) override;
  void send_kex_packet(std::string payload) override;
  void want_kex_packet() override;

  void dispatch(const char* payload, std::size_t size);
  void route(const char* payload, std::size_t size);
  void on_transport_message(unsigned char number, const char* payload, std::size_t size);
  void on_kex_message(const char* payload, std::size_t size);
  void on_service_message(const char* payload, std::size_t size);
  void hold(const char* payload, std::size_t size);
  void redispatch_pending();
  void receive_next();
  void start_key_exchange();
  // Marks an exchange as running and gives it its deadline.
  void begin_key_exchange();
  // Holds back a service packet while an exchange runs.
  void hold_back(std::string payload);
  // Rekey time while idle, the deadline while an exchange runs.
  void on_timer();
  // Ends the connection after a failure of this end: disconnect, drop the
  // key exchange, tell the service.
  void fail(const zt::ssh::exception_t& error);
  void notify_error(const zt::ssh::exception_t& error);
  void release_transport();

  boost::asio::io_context& io_context_;
  transport_layer_t::delegate_t* service_;
  // Shared so that a filter replacing itself stays alive until it returns.
  std::shared_ptr<const message_filter_t> filter_;
  bool kex_wants_packet_ = false;
  bool service_wants_packet_ = false;
  // At most one received payload whose receiver has not asked for it yet; it
  // stays in the packet layer's buffer because no further read is issued.
  bool pending_ = false;
  const char* pending_data_ = nullptr;
  std::size_t pending_size_ = 0;
  std::unique_ptr<transport_t> transport_;
  std::unique_ptr<kex_t> kex_;
  // Waits for the next rekey while idle, for the deadline of the running exchange otherwise.
  std::unique_ptr<io::timer_t> rekey_timer_;
  rekey_limits_t limits_;
  bool kex_running_ = false;
  // Until then only transport and key-exchange messages may come.
  bool first_kex_done_ = false;
  // The peer's KEXINIT of the running exchange has come: until it ends,
  // only transport and key-exchange messages may.
  bool peer_kexinit_seen_ = false;
  std::deque<std::string> held_back_;
};

}  // namespace zt::ssh::transport
