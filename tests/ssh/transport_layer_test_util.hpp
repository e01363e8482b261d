#pragma once

// Fakes around the transport layer: a scripted packet layer, key exchange and
// timer below it, a recording service above it, and a scripted transport
// layer for the services that sit on one (service request, user
// authentication).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/kex.hpp"
#include "ssh/newkeys.hpp"
#include "ssh/out_payload.hpp"
#include "ssh/timer.hpp"
#include "ssh/transport.hpp"
#include "ssh/transport_layer.hpp"

namespace zt::ssh::test {

// A copy of an exception_t's fields, for checks after the fact.
struct error_record_t {
  boost::system::error_code code;
  std::uint32_t reason = 0;
  std::string description;
};

inline error_record_t record(const exception_t& error) {
  return {error.code(), error.disconnect_reason(), error.description()};
}

struct disconnect_t {
  std::uint32_t reason = 0;
  std::string description;
};

// Parses SSH_MSG_DISCONNECT; nothing when the payload is something else.
inline std::optional<disconnect_t> as_disconnect(const std::string& payload) {
  if (payload.empty() || payload[0] != 1) return std::nullopt;
  util::in_payload_t in(payload);
  in.skip(1);
  disconnect_t d;
  d.reason = in.read_uint32();
  d.description = in.read_string();
  in.read_string();
  return d;
}

inline std::string make_disconnect(std::uint32_t reason, const std::string& description) {
  util::out_payload_t out;
  out.put_byte(1);
  out.put_uint32(reason);
  out.put_string(description);
  out.put_string("");
  return out.str();
}

// The packet layer as the transport layer sees it; the test delivers payloads.
class fake_packet_layer_t final : public transport::transport_t {
public:
  struct state_t {
    transport::transport_t::delegate_t* delegate = nullptr;
    std::vector<std::string> sent;
    int receives = 0;        // receive() calls so far
    int delivered = 0;       // payloads handed up so far
    int new_keys = 0;        // take_new_keys calls
    std::vector<std::uint32_t> limits;  // set_send_limit calls
    bool stopped = false;
    bool destroyed = false;
    // Bytes held back above and not yet released.
    std::size_t held = 0;
    // Armed limit, counted in payload bytes; reaching it calls the delegate.
    std::uint32_t limit = 0;
    std::string current;     // the payload handed up last, kept valid like a receive buffer
    std::vector<std::string>* events = nullptr;
  };

  explicit fake_packet_layer_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
  ~fake_packet_layer_t() override { state_->destroyed = true; }

  void set_delegate(delegate_t* delegate) override { state_->delegate = delegate; }
  void send(const std::string& payload) override {
    state_->sent.push_back(payload);
    if (state_->events) state_->events->push_back("send " + std::to_string(static_cast<unsigned char>(payload[0])));
    if (state_->limit == 0) return;
    if (state_->limit > payload.size()) {
      state_->limit -= static_cast<std::uint32_t>(payload.size());
    } else {
      state_->limit = 0;
      if (state_->delegate) state_->delegate->on_send_limit_reached();
    }
  }
  void receive() override { ++state_->receives; }
  void take_new_keys(transport::newkeys_t&&) override {
    ++state_->new_keys;
    if (state_->events) state_->events->push_back("new keys");
  }
  void set_send_limit(std::uint32_t bytes) override {
    state_->limits.push_back(bytes);
    state_->limit = bytes;
  }
  void stop() override { state_->stopped = true; }
  void hold_output(std::size_t bytes) override { state_->held += bytes; }
  void release_held_output(std::size_t bytes) override { state_->held -= bytes; }

  // Hands one payload up, as a completed receive would.
  static void deliver(const std::shared_ptr<state_t>& state, const std::string& payload) {
    state->current = payload;
    ++state->delivered;
    state->delegate->on_packet(state->current.data(), state->current.size());
  }

private:
  std::shared_ptr<state_t> state_;
};

// A key exchange that the test drives through the delegate it was given.
class fake_kex_t final : public transport::kex_t {
public:
  struct state_t {
    transport::kex_t::delegate_t* delegate = nullptr;
    int active_starts = 0;
    int passive_starts = 0;
    std::vector<std::string> handled;   // payloads given to handle_packet and start_passive
    std::string session_id = "session-id";
    bool destroyed = false;
    // Thrown out of handle_packet when set.
    std::optional<exception_t> throw_on_packet;
    // Runs first in start_active; may throw, as a registry that cannot be built does.
    std::function<void()> on_start;
    // The delegate of the last start, kept after finish.
    transport::kex_t::delegate_t* last_delegate = nullptr;
  };

  explicit fake_kex_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
  ~fake_kex_t() override { state_->destroyed = true; }

  void start_active(delegate_t* delegate) override {
    if (state_->on_start) state_->on_start();
    state_->delegate = state_->last_delegate = delegate;
    ++state_->active_starts;
    delegate->send_kex_packet(std::string(1, '\x14'));
    delegate->want_kex_packet();
  }
  void start_passive(delegate_t* delegate, const char* data, std::size_t size) override {
    state_->delegate = state_->last_delegate = delegate;
    ++state_->passive_starts;
    state_->handled.emplace_back(data, size);
    delegate->send_kex_packet(std::string(1, '\x14'));
    delegate->want_kex_packet();
  }
  void handle_packet(const char* data, std::size_t size) override {
    state_->handled.emplace_back(data, size);
    if (state_->throw_on_packet) throw *state_->throw_on_packet;
  }
  const std::string& session_id() const override { return state_->session_id; }

  // Ends the running exchange as the real one does once both NEWKEYS passed.
  static void finish(const std::shared_ptr<state_t>& state) {
    auto* delegate = std::exchange(state->delegate, nullptr);
    delegate->kex_done(transport::newkeys_t{}, "H");
  }

private:
  std::shared_ptr<state_t> state_;
};

class fake_timer_t final : public io::timer_t {
public:
  struct state_t {
    std::vector<std::chrono::milliseconds> starts;
    std::function<void()> handler;
  };

  explicit fake_timer_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
  void start(std::chrono::milliseconds interval, std::function<void()> handler) override {
    state_->starts.push_back(interval);
    state_->handler = std::move(handler);
  }

  static void fire(const std::shared_ptr<state_t>& state) {
    auto handler = std::exchange(state->handler, nullptr);
    if (handler) handler();
  }

private:
  std::shared_ptr<state_t> state_;
};

// A service that records what the transport layer tells it.
class recording_service_t : public transport::transport_layer_t::delegate_t {
public:
  void on_packet(const char* payload, std::size_t size) override {
    packets.emplace_back(payload, size);
    if (events) events->push_back("packet");
    if (on_packet_hook) on_packet_hook(packets.back());
  }
  void on_kex_done() override {
    ++kex_done;
    if (events) events->push_back("kex done");
    if (on_kex_done_hook) on_kex_done_hook();
  }
  void on_error(const exception_t& error) override {
    errors.push_back(record(error));
    if (on_error_hook) on_error_hook();
  }
  void on_output_drained() override { ++drained; }

  std::vector<std::string> packets;
  int kex_done = 0;
  std::vector<error_record_t> errors;
  int drained = 0;
  std::vector<std::string>* events = nullptr;
  std::function<void(const std::string&)> on_packet_hook;
  std::function<void()> on_kex_done_hook;
  std::function<void()> on_error_hook;
};

// A transport layer whose traffic the test scripts, for the services above it.
class fake_transport_layer_t final : public transport::transport_layer_t {
public:
  struct state_t {
    delegate_t* delegate = nullptr;
    std::vector<std::string> sent;
    std::vector<bool> sensitive;  // per sent payload: through send_sensitive
    int requests = 0;             // request_packet calls not yet answered
    std::optional<disconnect_t> disconnected;
    std::optional<message_filter_t> filter;
    std::string session_id = "the session id";
    bool destroyed = false;
  };

  explicit fake_transport_layer_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
  ~fake_transport_layer_t() override { state_->destroyed = true; }

  void set_service_delegate(delegate_t* delegate) override { state_->delegate = delegate; }
  const std::string& session_id() const override { return state_->session_id; }
  void send(std::string payload) override {
    state_->sent.push_back(std::move(payload));
    state_->sensitive.push_back(false);
  }
  void send_sensitive(std::string& payload) override {
    state_->sent.push_back(payload);
    state_->sensitive.push_back(true);
    std::fill(payload.begin(), payload.end(), '\0');
  }
  void request_packet() override { ++state_->requests; }
  void set_message_filter(message_filter_t filter) override { state_->filter = std::move(filter); }
  void disconnect(std::uint32_t reason, const std::string& description) override {
    if (!state_->disconnected) state_->disconnected = disconnect_t{reason, description};
  }

  // Delivers a payload the way the real layer does: only when asked for, and
  // an exception out of the service ends the connection and is reported back.
  static void deliver(const std::shared_ptr<state_t>& state, const std::string& payload) {
    if (state->requests == 0) throw std::logic_error("the service did not ask for a packet");
    --state->requests;
    const std::string copy = payload;
    try {
      state->delegate->on_packet(copy.data(), copy.size());
    } catch (const exception_t& error) {
      if (!state->disconnected) state->disconnected = disconnect_t{error.disconnect_reason(), error.description()};
      state->delegate->on_error(error);
    }
  }

private:
  std::shared_ptr<state_t> state_;
};

}  // namespace zt::ssh::test
