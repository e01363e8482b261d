/*
 * Checks transport_layer_impl_t in two ways. The first fixture gives the layer a fake packet
 * layer, key exchange and timer, whose shared states record what the layer does and let the test
 * act as peer, clock or failing part. The second connects two real layers over loopback TCP, where
 * only the timer stays fake and a kex_t wrapper notes the hash of each exchange. The tests follow
 * one cycle: an exchange starts, sends are held back, new keys release them, and the rekey limits
 * are armed for the next round.
 */
#include "ssh/transport_layer_impl.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ssh/buffered_io.hpp"
#include "ssh/error.hpp"
#include "ssh/handshake_test_util.hpp"  // tests/ssh
#include "ssh/kex_impl.hpp"
#include "ssh/log_capture.hpp"  // tests/ssh
#include "ssh/out_payload.hpp"
#include "ssh/packet_test_util.hpp"  // tests/ssh
#include "ssh/socket_impl.hpp"
#include "ssh/transport_impl.hpp"
#include "ssh/transport_layer_test_util.hpp"  // tests/ssh

namespace zt::ssh::test {
namespace {

using transport::rekey_limits_t;
using transport::transport_layer_impl_t;
using transport::transport_layer_t;
using namespace std::chrono_literals;

// Bytes in trailing follow the last field without a length of their own, which makes a message
// that is longer than its format allows.
std::string ignore_message(const std::string& data, const std::string& trailing = "") {
  util::out_payload_t out;
  out.put_byte(2);
  out.put_string(data);
  out.put_raw(trailing);
  return out.str();
}

std::string debug_message(bool always, const std::string& text, const std::string& trailing = "") {
  util::out_payload_t out;
  out.put_byte(4);
  out.put_bool(always);
  out.put_string(text);
  out.put_string("en");
  out.put_raw(trailing);
  return out.str();
}

std::string message(unsigned char number, const std::string& body = "") {
  return std::string(1, static_cast<char>(number)) + body;
}

class transport_layer_impl_test : public ::testing::Test {
protected:
  // The layer owns the fakes while the fixture keeps their states, so a test can still look at
  // them after the layer is gone. A test that builds several layers replaces the states first, so
  // that counts from one round do not leak into the next.
  void make(rekey_limits_t limits = {}) {
    layer = std::make_unique<transport_layer_impl_t>(io, &service, std::make_unique<fake_packet_layer_t>(packets),
                                                     std::make_unique<fake_kex_t>(kex),
                                                     std::make_unique<fake_timer_t>(timer), limits);
  }
  // Constructed and through the first key exchange.
  void make_idle(rekey_limits_t limits = {}) {
    make(limits);
    // Completing the exchange releases held sends and arms the limits; running io afterwards
    // clears whatever the layer posted meanwhile, so tests start from a quiet state.
    fake_kex_t::finish(kex);
    run();
  }
  void run() {
    io.restart();
    io.poll();
  }
  void deliver(const std::string& payload) {
    // receives counts the layer's requests and delivered the packets handed over. When they are
    // equal no request is open, and a delivery would test a situation that the layer did not ask
    // for.
    ASSERT_GT(packets->receives, packets->delivered) << "the layer did not ask for a packet";
    fake_packet_layer_t::deliver(packets, payload);
  }
  std::vector<disconnect_t> disconnects() const {
    std::vector<disconnect_t> result;
    // Looks through all that was sent, not just the last packet, so a test that expects one
    // DISCONNECT also notices a second.
    for (const std::string& payload : packets->sent) {
      if (auto d = as_disconnect(payload)) result.push_back(*d);
    }
    return result;
  }

  boost::asio::io_context io;
  std::shared_ptr<fake_packet_layer_t::state_t> packets = std::make_shared<fake_packet_layer_t::state_t>();
  std::shared_ptr<fake_kex_t::state_t> kex = std::make_shared<fake_kex_t::state_t>();
  std::shared_ptr<fake_timer_t::state_t> timer = std::make_shared<fake_timer_t::state_t>();
  recording_service_t service;
  // Declared last and so destroyed first: its destructor still sends a goodbye, and it refers to
  // io and service, which have to exist until then.
  std::unique_ptr<transport_layer_impl_t> layer;
};

TEST_F(transport_layer_impl_test, construction_reads_and_starts_the_key_exchange) {
  // Constructing the layer is enough: it asks for the first packet and sends its KEXINIT before io
  // has run at all.
  make();
  EXPECT_EQ(packets->receives, 1);
  EXPECT_EQ(kex->active_starts, 1);
  ASSERT_EQ(packets->sent.size(), 1u);
  EXPECT_EQ(packets->sent[0], message(20));
  EXPECT_EQ(layer->session_id(), "session-id");
}

TEST_F(transport_layer_impl_test, held_back_sends_go_out_in_order_before_kex_done) {
  std::vector<std::string> events;
  packets->events = &events;
  service.events = &events;
  make();
  // The exchange begun by the constructor is still open, so these three wait in the layer. The
  // sensitive one must be copied before the caller's string is wiped, because its bytes are needed
  // later for the flush.
  layer->send(message(94, "first"));
  std::string secret = message(50, "secret");
  layer->send_sensitive(secret);
  layer->send(message(94, "third"));
  EXPECT_EQ(secret, std::string(secret.size(), '\0')) << "the caller's copy is wiped at once";
  EXPECT_EQ(packets->sent.size(), 1u) << "nothing but KEXINIT before NEWKEYS";

  // Drops the events of the construction, so the list below starts with the end of the exchange.
  // The new keys must be in place before the held messages go out, and the service hears of the
  // exchange only after they have, so anything it sends in reply comes behind them.
  events.clear();
  fake_kex_t::finish(kex);
  const std::vector<std::string> expected = {"new keys", "send 94", "send 50", "send 94", "kex done"};
  EXPECT_EQ(events, expected);
  ASSERT_EQ(packets->sent.size(), 4u);
  EXPECT_EQ(packets->sent[1], message(94, "first"));
  EXPECT_EQ(packets->sent[2], message(50, "secret"));
  EXPECT_EQ(packets->sent[3], message(94, "third"));
  packets->events = nullptr;  // the goodbye on destruction outlives `events`
  service.events = nullptr;
}

TEST_F(transport_layer_impl_test, kex_done_arms_the_default_rekey_limits) {
  make_idle();
  // The first exchange's deadline, then the rekey interval.
  ASSERT_EQ(timer->starts.size(), 2u);
  EXPECT_EQ(timer->starts[0], 60'000ms);
  EXPECT_EQ(timer->starts[1], 3'600'000ms);
  ASSERT_EQ(packets->limits.size(), 1u);
  EXPECT_EQ(packets->limits[0], 1'000'000'000u);
}

TEST_F(transport_layer_impl_test, rekey_limits_are_injectable) {
  // The fields are the rekey interval, the send volume and the deadline for one exchange. The
  // deadline is armed first, when the exchange starts, so the third value shows up as the first
  // timer start.
  make_idle({250ms, 4096, 5s});
  ASSERT_EQ(timer->starts.size(), 2u);
  EXPECT_EQ(timer->starts[0], 5s);
  EXPECT_EQ(timer->starts[1], 250ms);
  EXPECT_EQ(packets->limits.back(), 4096u);
}

TEST_F(transport_layer_impl_test, idle_sends_go_out_at_once) {
  make_idle();
  layer->send(message(94, "x"));
  std::string secret = message(50, "pw");
  layer->send_sensitive(secret);
  ASSERT_EQ(packets->sent.size(), 3u);
  EXPECT_EQ(packets->sent[1], message(94, "x"));
  EXPECT_EQ(packets->sent[2], message(50, "pw"));
  EXPECT_EQ(secret, std::string(3, '\0'));
}

TEST_F(transport_layer_impl_test, rekey_timer_starts_a_key_exchange_and_holds_sends_again) {
  make_idle();
  // While the layer is idle, the timer means that the rekey interval is over. The same timer
  // serves as the deadline once an exchange runs.
  fake_timer_t::fire(timer);
  EXPECT_EQ(kex->active_starts, 2);
  // Taken after the new KEXINIT went out, so an unchanged count means that the send below was
  // held.
  const std::size_t before = packets->sent.size();
  EXPECT_EQ(packets->sent.back(), message(20));
  layer->send(message(94, "held"));
  EXPECT_EQ(packets->sent.size(), before);
  fake_kex_t::finish(kex);
  EXPECT_EQ(packets->sent.back(), message(94, "held"));
  // Deadline, rekey interval, then the same for the second exchange: both
  // limits restart after every exchange.
  EXPECT_EQ(timer->starts, (std::vector<std::chrono::milliseconds>{60s, 1h, 60s, 1h}));
  EXPECT_EQ(service.kex_done, 2);
}

TEST_F(transport_layer_impl_test, send_limit_starts_a_key_exchange) {
  // Each message is one number byte plus 59, so 60 bytes. The first leaves the total below 100;
  // the second brings it to 120 and starts an exchange, but still goes out itself.
  make_idle({1h, 100});
  layer->send(message(94, std::string(59, 'a')));
  EXPECT_EQ(kex->active_starts, 1);
  layer->send(message(94, std::string(59, 'b')));
  EXPECT_EQ(kex->active_starts, 2);
  const std::size_t before = packets->sent.size();
  layer->send(message(94, "c"));
  EXPECT_EQ(packets->sent.size(), before) << "held back behind the new KEXINIT";
}

TEST_F(transport_layer_impl_test, flush_that_reaches_the_send_limit_keeps_the_rest_for_the_next_exchange) {
  make_idle({1h, 100});
  layer->send(message(94, std::string(39, 'a')));  // 60 of 100 left
  fake_timer_t::fire(timer);                       // a rekey with the limit still armed
  for (char c : std::string("bcd")) layer->send(message(94, std::string(39, c)));
  // The flush runs against what is left of the old limit: "b" takes 60 down to 20 and "c" uses it
  // up. If the limit were renewed before the flush, 100 would cover "b" and "c" with 20 left, and
  // "d" would go out too instead of waiting. The three active starts are the constructor's, the
  // timer's and this one.
  fake_kex_t::finish(kex);
  // "b" fits, "c" reaches the limit and starts the next exchange; "d" waits.
  EXPECT_EQ(kex->active_starts, 3);
  EXPECT_EQ(packets->sent.back(), message(20));
  fake_kex_t::finish(kex);
  EXPECT_EQ(packets->sent.back(), message(94, std::string(39, 'd')));
}

TEST_F(transport_layer_impl_test, peer_kexinit_while_idle_starts_a_passive_exchange) {
  make_idle();
  // With no exchange open, the peer's KEXINIT starts one and is itself that exchange's first
  // packet, so it must be passed along and not consumed. The second receive shows that reading
  // goes on afterwards.
  deliver(message(20, "peer"));
  EXPECT_EQ(kex->passive_starts, 1);
  ASSERT_FALSE(kex->handled.empty());
  EXPECT_EQ(kex->handled.back(), message(20, "peer"));
  EXPECT_EQ(packets->receives, 2);
}

TEST_F(transport_layer_impl_test, peer_kexinit_during_an_active_exchange_goes_to_it) {
  make();
  // The layer has already sent its own KEXINIT, so the peer's is the answer to it. Starting a
  // passive exchange here would run two at once.
  deliver(message(20, "peer"));
  EXPECT_EQ(kex->passive_starts, 0);
  ASSERT_EQ(kex->handled.size(), 1u);
  EXPECT_EQ(kex->handled[0], message(20, "peer"));
}

TEST_F(transport_layer_impl_test, kex_message_waits_until_the_exchange_asks) {
  make();
  deliver(message(30, "one"));  // the exchange asked at its start
  deliver(message(31, "two"));  // it has not asked again
  EXPECT_EQ(kex->handled.size(), 1u);
  EXPECT_EQ(packets->receives, 2) << "nothing more is read while a payload is pending";
  // The request comes from within the exchange's own code. Handing over the packet right away
  // would re-enter the exchange, so the layer leaves that to io and goes back to reading only
  // after the payload is taken.
  kex->last_delegate->want_kex_packet();
  EXPECT_EQ(kex->handled.size(), 1u) << "never from inside the request";
  run();
  ASSERT_EQ(kex->handled.size(), 2u);
  EXPECT_EQ(kex->handled[1], message(31, "two"));
  EXPECT_EQ(packets->receives, 3);
}

TEST_F(transport_layer_impl_test, service_messages_reach_the_service_during_a_key_re_exchange) {
  make_idle();
  fake_timer_t::fire(timer);
  ASSERT_EQ(kex->active_starts, 2);
  // Only this end has sent a KEXINIT. The peer may not have seen it yet, so its service messages
  // are still allowed and are delivered at once.
  layer->request_packet();
  deliver(message(94, "data"));
  ASSERT_EQ(service.packets.size(), 1u);
  EXPECT_EQ(service.packets[0], message(94, "data"));
}

// Once the peer has sent its KEXINIT it may send nothing but transport and
// key-exchange messages until the exchange ends (RFC 4253 section 7.1): a
// service message then ends the connection, whoever began the exchange.
TEST_F(transport_layer_impl_test, a_service_message_after_the_peers_kexinit_ends_the_connection) {
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "this end began it" : "the peer began it");
    packets = std::make_shared<fake_packet_layer_t::state_t>();
    service = recording_service_t();
    make_idle();
    if (ours) fake_timer_t::fire(timer);
    // The service asks for a message beforehand, so a payload that is merely held for want of a
    // request cannot pass for a refusal.
    layer->request_packet();
    deliver(message(20, "peer"));
    deliver(message(98, "wants a reply"));
    EXPECT_TRUE(service.packets.empty());
    ASSERT_EQ(disconnects().size(), 1u);
    EXPECT_EQ(disconnects()[0].reason, 2u);
    EXPECT_EQ(disconnects()[0].description, "Transport layer: Service message during key exchange");
    // The layer points to service, which the next round overwrites, so it has to go first. Running
    // io then clears what it left behind.
    layer.reset();
    run();
  }
}

// What an exchange holds back counts with the packet layer's output, which
// reads no more past its bound, until it is sent.
TEST_F(transport_layer_impl_test, what_an_exchange_holds_back_counts_with_the_output_until_sent) {
  make_idle();
  fake_timer_t::fire(timer);
  layer->send(message(94, "held"));
  std::string secret = message(50, "secret");
  layer->send_sensitive(secret);
  // The number byte counts as well: 5 bytes for the first message and 7 for the second, 12 in all.
  EXPECT_EQ(packets->held, message(94, "held").size() + message(50, "secret").size());
  fake_kex_t::finish(kex);
  EXPECT_EQ(packets->held, 0u);
  EXPECT_EQ(packets->sent.back(), message(50, "secret"));
}

// Before the first exchange nobody may ask for a service message: one ends
// the connection at once instead of being held while nothing more is read.
TEST_F(transport_layer_impl_test, a_service_message_before_the_first_exchange_ends_the_connection) {
  // The numbers 3 and 5 lie in the transport range, yet the layer treats them like 50 and 94. Once
  // the first exchange is over they reach the service, as service_range_reaches_the_service shows.
  for (unsigned number : {3u, 5u, 50u, 94u}) {
    SCOPED_TRACE(number);
    packets = std::make_shared<fake_packet_layer_t::state_t>();
    service = recording_service_t();
    make();
    deliver(message(static_cast<unsigned char>(number)));
    EXPECT_TRUE(service.packets.empty());
    ASSERT_EQ(disconnects().size(), 1u);
    EXPECT_EQ(disconnects()[0].reason, 2u);
    EXPECT_EQ(disconnects()[0].description, "Transport layer: Unexpected message: " + std::to_string(number));
    ASSERT_EQ(service.errors.size(), 1u);
    EXPECT_EQ(service.errors[0].reason, 2u);
    EXPECT_TRUE(packets->stopped);
    layer.reset();
    run();
  }
}

// One exchange, the first or a later one, has 60 seconds; what the peer sends
// meanwhile (SSH_MSG_IGNORE, say) does not move the deadline.
TEST_F(transport_layer_impl_test, a_key_exchange_that_does_not_finish_in_time_ends_the_connection) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first exchange" : "re-exchange");
    packets = std::make_shared<fake_packet_layer_t::state_t>();
    kex = std::make_shared<fake_kex_t::state_t>();
    timer = std::make_shared<fake_timer_t::state_t>();
    service = recording_service_t();
    if (first) {
      make();
    } else {
      make_idle();
      fake_timer_t::fire(timer);
      ASSERT_EQ(kex->active_starts, 2);
    }
    // The last start is the deadline of the running exchange. If the ignored messages armed the
    // timer again, the count would grow and a peer could keep an unfinished exchange open for as
    // long as it liked.
    const std::size_t starts = timer->starts.size();
    EXPECT_EQ(timer->starts.back(), 60s);
    for (int i = 0; i < 3; ++i) deliver(ignore_message("still here"));
    EXPECT_EQ(timer->starts.size(), starts);
    EXPECT_TRUE(service.errors.empty());
    // Fired during an exchange, the timer ends the connection, where the same event in the idle
    // state would start a rekey.
    fake_timer_t::fire(timer);
    ASSERT_EQ(disconnects().size(), 1u);
    EXPECT_EQ(disconnects()[0].reason, 2u);
    EXPECT_EQ(disconnects()[0].description, "Transport layer: Key exchange timed out");
    ASSERT_EQ(service.errors.size(), 1u);
    EXPECT_EQ(service.errors[0].description, "Transport layer: Key exchange timed out");
    EXPECT_TRUE(kex->destroyed);
    layer.reset();
    run();
  }
}

TEST_F(transport_layer_impl_test, unrequested_service_message_is_held_and_passes_the_filter_again) {
  make_idle();
  int filtered = 0;
  layer->set_message_filter([&](boost::asio::const_buffer) {
    ++filtered;
    return transport_layer_t::process;
  });
  run();
  deliver(message(94, "early"));
  EXPECT_TRUE(service.packets.empty());
  // The only receive is the one from construction: while a payload is held, the layer reads
  // nothing more.
  EXPECT_EQ(packets->receives, 1);
  layer->request_packet();
  EXPECT_TRUE(service.packets.empty()) << "delivered from the io_context, not from request_packet";
  run();
  ASSERT_EQ(service.packets.size(), 1u);
  EXPECT_EQ(service.packets[0], message(94, "early"));
  // The filter sees the message once on arrival and again on release, so a filter that was changed
  // in between decides by its present rule. Filters that count or keep state must expect the
  // second call.
  EXPECT_EQ(filtered, 2);
  EXPECT_EQ(packets->receives, 2);
}

TEST_F(transport_layer_impl_test, pending_payload_is_dispatched_once_when_both_ask) {
  make_idle();
  deliver(message(94, "once"));
  // Both requests find the same pending payload. Whichever handler runs first takes it, and the
  // other must find nothing left; a second dispatch would show up as a second packet or an
  // additional receive.
  layer->request_packet();
  kex->last_delegate->want_kex_packet();
  run();
  EXPECT_EQ(service.packets.size(), 1u);
  EXPECT_EQ(packets->receives, 2);
}

TEST_F(transport_layer_impl_test, filtered_disconnect_keeps_the_connection) {
  make_idle();
  // Number 1 is DISCONNECT. The filter runs before the layer acts on a message, so a filtered one
  // has no effect at all and reading simply continues.
  layer->set_message_filter([](boost::asio::const_buffer payload) {
    return *static_cast<const char*>(payload.data()) == 1 ? transport_layer_t::filter_out : transport_layer_t::process;
  });
  deliver(make_disconnect(2, "bye"));
  EXPECT_TRUE(service.errors.empty());
  EXPECT_FALSE(packets->stopped);
  EXPECT_EQ(packets->receives, 2);
}

TEST_F(transport_layer_impl_test, unknown_filter_answer_counts_as_process) {
  make_idle();
  // 7 stands for a value outside the enum's named ones. Only filter_out drops a message; other
  // answers let it through.
  layer->set_message_filter([](boost::asio::const_buffer) { return static_cast<transport_layer_t::message_treatment_t>(7); });
  layer->request_packet();
  deliver(message(94));
  EXPECT_EQ(service.packets.size(), 1u);
}

TEST_F(transport_layer_impl_test, filter_may_replace_itself_while_it_runs) {
  make_idle();
  int calls = 0;
  // The filter destroys its own stored copy while it is still running, so the layer has to keep
  // the callable alive until it returns. The capture is long enough to need heap memory, which
  // makes a use after its release easier to notice. The first message is dropped by this filter,
  // and the second passes the default one.
  layer->set_message_filter([&, padding = std::string(200, 'p')](boost::asio::const_buffer) {
    ++calls;
    layer->set_message_filter(transport_layer_t::default_message_filter);
    // Touches its own capture after the replacement.
    return padding.size() == 200 ? transport_layer_t::filter_out : transport_layer_t::process;
  });
  deliver(message(94));
  layer->request_packet();
  deliver(message(94));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(service.packets.size(), 1u);
}

// For a failing case, reason and description are expected twice: in the DISCONNECT sent to the
// peer and in the error given to the service.
struct transport_message_case_t {
  const char* name;
  std::string payload;
  bool fails;
  std::uint32_t reason;
  std::string description;
};

TEST_F(transport_layer_impl_test, transport_messages) {
  // IGNORE is accepted without being parsed, so even a string that claims 9 bytes and has 2 does
  // no harm. DEBUG and DISCONNECT must end exactly where their fields end. An empty payload fails
  // earlier, because there is no number byte to read.
  const std::vector<transport_message_case_t> cases = {
      {"ignore", ignore_message("abc"), false, 0, ""},
      {"empty ignore", ignore_message(""), false, 0, ""},
      // Ignored whatever it carries.
      {"ignore with a trailing byte", ignore_message("abc", "x"), false, 0, ""},
      {"short ignore", message(2, std::string("\0\0\0\x09xy", 6)), false, 0, ""},
      {"ignore of raw bytes", message(2, "raw"), false, 0, ""},
      {"debug", debug_message(false, "note"), false, 0, ""},
      {"debug always shown", debug_message(true, "note"), false, 0, ""},
      {"debug with a trailing byte", debug_message(true, "note", "x"), true, 2,
       "Transport layer: Invalid message format"},
      {"disconnect with a trailing byte", make_disconnect(11, "bye") + "x", true, 2,
       "Transport layer: Invalid message format"},
      {"message 7", message(7, "whatever"), false, 0, ""},
      {"message 19", message(19), false, 0, ""},
      {"empty payload", "", true, 2, "Unexpected end of packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packets = std::make_shared<fake_packet_layer_t::state_t>();
    kex = std::make_shared<fake_kex_t::state_t>();
    timer = std::make_shared<fake_timer_t::state_t>();
    service = recording_service_t();
    make_idle();
    // With a request open, a transport message that was wrongly passed on would show up in
    // service.packets at once instead of being held unseen.
    layer->request_packet();
    deliver(c.payload);
    run();
    EXPECT_TRUE(service.packets.empty()) << "transport messages never reach the service";
    if (c.fails) {
      ASSERT_EQ(disconnects().size(), 1u);
      EXPECT_EQ(disconnects()[0].reason, c.reason);
      EXPECT_EQ(disconnects()[0].description, c.description);
      ASSERT_EQ(service.errors.size(), 1u);
      EXPECT_EQ(service.errors[0].code, make_error_code(protocol_error));
      EXPECT_EQ(service.errors[0].reason, c.reason);
      EXPECT_EQ(service.errors[0].description, c.description);
      EXPECT_TRUE(packets->stopped);
      EXPECT_TRUE(kex->destroyed);
      // The one receive comes from construction; after a failure the layer must not ask for
      // another packet.
      EXPECT_EQ(packets->receives, 1);
    } else {
      EXPECT_TRUE(disconnects().empty());
      EXPECT_TRUE(service.errors.empty());
      EXPECT_EQ(packets->receives, 2);
    }
    layer.reset();
    run();
  }
}

// What a peer writes reaches the log escaped: a DEBUG text or a disconnect
// description cannot break the line or add a forged one.
TEST_F(transport_layer_impl_test, peer_texts_in_log_lines_are_escaped) {
  // line is the complete log line, with the peer's control characters written as \x and two hex
  // digits: CR LF becomes \x0D\x0A, and the forged second line stays part of the first.
  struct case_t {
    const char* name;
    std::string payload;
    std::string line;
  };
  const case_t cases[] = {
      {"debug", debug_message(true, "note\r\nTransport layer: forged"),
       "Transport layer: SSH_MSG_DEBUG received: note\\x0D\\x0ATransport layer: forged"},
      {"disconnect", make_disconnect(11, "bye\n\x1b[2J"), "Transport layer: disconnect received: 11 (bye\\x0A\\x1B[2J)"},
      {"ignore of raw bytes", message(2, "\n\n\n"), "Transport layer: SSH_MSG_IGNORE received (3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_t log(log_transport, 2);
    packets = std::make_shared<fake_packet_layer_t::state_t>();
    kex = std::make_shared<fake_kex_t::state_t>();
    service = recording_service_t();
    make_idle();
    deliver(c.payload);
    EXPECT_TRUE(log.has(c.line)) << testing::PrintToString(log.lines);
    // The description handed to the service goes into its own messages, so a peer's line break
    // must not survive there either.
    for (const auto& error : service.errors) EXPECT_EQ(error.description.find('\n'), std::string::npos);
    layer.reset();
    run();
  }
}

TEST_F(transport_layer_impl_test, service_range_reaches_the_service) {
  for (unsigned number : {0u, 3u, 5u, 6u, 50u, 94u, 255u}) {
    SCOPED_TRACE(number);
    service.packets.clear();
    // One layer serves all the numbers: none of them ends the connection, and each needs a request
    // of its own.
    if (!layer) make_idle();
    layer->request_packet();
    deliver(message(static_cast<unsigned char>(number)));
    ASSERT_EQ(service.packets.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(service.packets[0][0]), number);
  }
  EXPECT_TRUE(service.errors.empty());
}

TEST_F(transport_layer_impl_test, peer_disconnect_ends_the_connection_without_an_answer) {
  make_idle();
  deliver(make_disconnect(2, "go away"));
  ASSERT_EQ(service.errors.size(), 1u);
  // The code belongs to the disconnect category, which tells a reason that the peer gave from an
  // error found on this side, even where the reason numbers are the same.
  EXPECT_EQ(service.errors[0].code, make_disconnect_error_code(2));
  EXPECT_EQ(service.errors[0].code.category(), disconnect_category());
  EXPECT_EQ(service.errors[0].reason, 2u);
  EXPECT_EQ(service.errors[0].description, "go away");
  EXPECT_TRUE(packets->stopped);
  EXPECT_TRUE(kex->destroyed);
  EXPECT_EQ(packets->receives, 1) << "nothing is read after a DISCONNECT";
  // Counted after the end of the connection, so the later send and the destructor's usual goodbye
  // would both show.
  const std::size_t sent = packets->sent.size();
  layer->send(message(94));
  layer.reset();
  run();
  EXPECT_EQ(packets->sent.size(), sent) << "neither the send nor the destruction writes anything";
  EXPECT_TRUE(packets->destroyed);
}

TEST_F(transport_layer_impl_test, destruction_says_goodbye) {
  make();
  layer.reset();
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 11u);
  EXPECT_EQ(disconnects()[0].description, "Disconnected by application");
  EXPECT_TRUE(packets->stopped);
  // The goodbye passes through the packet layer like any other message and could use up the send
  // limit. Setting the limit to 0 first switches it off, so no KEXINIT can come behind the
  // DISCONNECT.
  EXPECT_EQ(packets->limits.back(), 0u) << "no rekey may follow the goodbye";
  EXPECT_TRUE(service.errors.empty());
  run();
  EXPECT_TRUE(packets->destroyed);
}

TEST_F(transport_layer_impl_test, destruction_drops_held_sends) {
  make();
  // The message waits for keys that will not come. Sending it at destruction would put it out
  // under the old state, so it is dropped.
  layer->send(message(94, "never"));
  layer.reset();
  for (const std::string& payload : packets->sent) EXPECT_NE(payload, message(94, "never"));
}

TEST_F(transport_layer_impl_test, disconnect_reason_mapping) {
  struct case_t {
    boost::system::error_code error;
    std::uint32_t reason;
  };
  // Protocol and MAC errors have reasons of their own, and a reset or a broken pipe counts as a
  // lost connection (10). The rest, an orderly end of file among them, falls back to 11.
  const std::vector<case_t> cases = {
      {make_error_code(protocol_error), 2},
      {make_error_code(mac_error), 5},
      {make_error_code(host_key_signature_mismatch), 11},
      {boost::asio::error::connection_reset, 10},
      {boost::asio::error::broken_pipe, 10},
      {boost::asio::error::eof, 11},
      {boost::system::errc::make_error_code(boost::system::errc::io_error), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(transport_layer_impl_t::disconnect_reason_of(c.error), c.reason);
  }
}

TEST_F(transport_layer_impl_test, packet_layer_error_ends_the_connection) {
  make_idle();
  packets->delegate->on_error(make_error_code(mac_error));
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 5u);
  // A bare error code brings no text, so the peer gets the reason alone.
  EXPECT_EQ(disconnects()[0].description, "");
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].code, make_error_code(mac_error));
  EXPECT_EQ(service.errors[0].reason, 5u);
  EXPECT_TRUE(kex->destroyed);
}

TEST_F(transport_layer_impl_test, key_exchange_exception_ends_the_connection) {
  make();
  // The exception leaves the exchange before the layer deals with it, so the exchange is no longer
  // running and can be destroyed at once, unlike in the kex_failed case below.
  kex->throw_on_packet = exception_t::unexpected_message(30, "Key exchange");
  deliver(message(30));
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 2u);
  EXPECT_EQ(disconnects()[0].description, "Key exchange: Unexpected message: 30");
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].description, "Key exchange: Unexpected message: 30");
  EXPECT_TRUE(kex->destroyed);
}

TEST_F(transport_layer_impl_test, key_exchange_failure_ends_the_connection) {
  make();
  const exception_t failure(make_error_code(no_common_kex_algorithm));
  // kex_failed is called from inside the exchange. Destroying the exchange right there would pull
  // the object away from under its own running method, so the layer ends the connection first and
  // leaves the destruction to io.
  kex->delegate->kex_failed(failure);
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 3u);
  EXPECT_EQ(disconnects()[0].description, "No common key exchange algorithm");
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].code, make_error_code(no_common_kex_algorithm));
  EXPECT_FALSE(kex->destroyed) << "the failing exchange is the caller";
  run();
  EXPECT_TRUE(kex->destroyed);
}

TEST_F(transport_layer_impl_test, any_exception_from_the_service_ends_only_this_connection) {
  make_idle();
  // Not an exception_t, so it has neither a code nor a reason. The layer supplies protocol_error
  // and reason 2 and puts its own name before the text, and nothing escapes into io, which other
  // connections may share.
  service.on_packet_hook = [](const std::string&) { throw std::runtime_error("boom"); };
  layer->request_packet();
  deliver(message(94));
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 2u);
  EXPECT_EQ(disconnects()[0].description, "Transport layer: boom");
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_EQ(service.errors[0].code, make_error_code(protocol_error));
}

TEST_F(transport_layer_impl_test, rekey_that_cannot_start_ends_only_this_connection) {
  make_idle();
  // Set after the first exchange, so only the rekey fails. The exception arises in a timer handler
  // with no caller above it but io, and must be caught there.
  kex->on_start = [] { throw std::runtime_error("no credentials"); };
  fake_timer_t::fire(timer);
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0].reason, 2u);
  EXPECT_EQ(disconnects()[0].description, "Transport layer: no credentials");
  ASSERT_EQ(service.errors.size(), 1u);
  EXPECT_TRUE(kex->destroyed);
}

TEST_F(transport_layer_impl_test, service_may_destroy_the_layer_inside_its_callback) {
  make_idle();
  // The layer is destroyed while its own delivery code is still on the stack. After the callback
  // returns, that code must not touch the layer or ask for the next packet.
  service.on_packet_hook = [&](const std::string&) { layer.reset(); };
  layer->request_packet();
  deliver(message(94));
  EXPECT_FALSE(layer);
  EXPECT_EQ(packets->receives, 1) << "a destroyed layer reads nothing more";
  run();
  EXPECT_TRUE(packets->destroyed);
}

TEST_F(transport_layer_impl_test, output_drained_reaches_the_service) {
  make_idle();
  packets->delegate->on_output_drained();
  EXPECT_EQ(service.drained, 1);
}

// Two real transport layers over loopback TCP, with real key exchanges, a
// timer the test fires and a lowered send volume.

// Passes everything through and notes the exchange hash of every exchange.
class recording_kex_t final : public transport::kex_t, private transport::kex_t::delegate_t {
public:
  // Owns inner but only borrows hashes, which has to outlive the wrapper.
  recording_kex_t(std::unique_ptr<transport::kex_t> inner, std::vector<std::string>* hashes)
      : inner_(std::move(inner)), hashes_(hashes) {}

  void start_active(transport::kex_t::delegate_t* delegate) override {
    // Set before inner starts, because an exchange sends its KEXINIT during the start and that
    // call comes back through outer_.
    outer_ = delegate;
    inner_->start_active(this);
  }
  void start_passive(transport::kex_t::delegate_t* delegate, const char* data, std::size_t size) override {
    outer_ = delegate;
    inner_->start_passive(this, data, size);
  }
  void handle_packet(const char* data, std::size_t size) override { inner_->handle_packet(data, size); }
  const std::string& session_id() const override { return inner_->session_id(); }

private:
  void kex_done(transport::newkeys_t keys, std::string exchange_hash) override {
    // Copied before the string is moved on to the layer. The hash is thus noted before the layer
    // learns that the exchange is over.
    hashes_->push_back(exchange_hash);
    outer_->kex_done(std::move(keys), std::move(exchange_hash));
  }
  void kex_failed(const exception_t& error) override { outer_->kex_failed(error); }
  void send_kex_packet(std::string payload) override { outer_->send_kex_packet(std::move(payload)); }
  void want_kex_packet() override { outer_->want_kex_packet(); }

  std::unique_ptr<transport::kex_t> inner_;
  std::vector<std::string>* hashes_;
  transport::kex_t::delegate_t* outer_ = nullptr;
};

// Numbered service messages whose bytes depend on the number, so any loss,
// reordering or corruption shows.
std::string data_message(std::uint32_t number, std::size_t size) {
  util::out_payload_t out;
  out.put_byte(200);
  out.put_uint32(number);
  std::string filler(size, '\0');
  // The sum is cut to one byte, so message 2 starts with 62, 63, 64 and message 3 with 93, 94, 95.
  // The full payload is 5 bytes longer than size, for the number byte and the counter.
  for (std::size_t i = 0; i < size; ++i) filler[i] = static_cast<char>(number * 31 + i);
  out.put_raw(filler);
  return out.str();
}

class rekey_peer_t final : public transport_layer_t::delegate_t {
public:
  void start(boost::asio::io_context& io, std::unique_ptr<boost::asio::ip::tcp::socket> socket, bool is_server,
             rekey_limits_t limits) {
    // The stack is built from the socket upwards: buffered socket, packet layer, key exchange,
    // then the layer under test with this object as its service.
    auto buffered = std::make_shared<io::buffered_io_t>(io, std::make_unique<io::socket_impl_t>(std::move(socket)),
                                                        0x10000);
    auto packets = std::make_unique<transport::transport_impl_t>(buffered, nullptr);
    std::shared_ptr<transport::algo_factory_t> registry;
    if (is_server) {
      registry = server_factory(io, rsa_pem());
    } else {
      registry = client_factory(io, rsa_pem());
    }
    // No version lines cross the wire here. Each end gets its own version and then the peer's, and
    // both go into the exchange hash, so the two ends must name the same pair or their hashes
    // would differ.
    const std::string client = "SSH-2.0-client", server = "SSH-2.0-server";
    auto kex = std::make_unique<transport::kex_impl_t>(
        io, [registry] { return registry; }, is_server, is_server ? server : client, is_server ? client : server);
    layer = std::make_unique<transport_layer_impl_t>(io, this, std::move(packets),
                                                     std::make_unique<recording_kex_t>(std::move(kex), &hashes),
                                                     std::make_unique<fake_timer_t>(timer), limits);
    layer->request_packet();
  }

  void send_data(std::size_t count, std::size_t size) {
    // The numbering goes on from call to call: two calls for 50 messages send 0 to 49 and then 50
    // to 99.
    for (std::size_t i = 0; i < count; ++i) layer->send(data_message(sent++, size));
  }

  void on_packet(const char* payload, std::size_t size) override {
    util::in_payload_t in(payload, size);
    if (in.read_byte() != 200) {
      bad = true;
    } else {
      const std::uint32_t number = in.read_uint32();
      // Messages must arrive in the order of their numbers, so received is also the next number
      // expected. The payload is compared with a fresh one built from that number; size - 5 takes
      // off the header that data_message adds.
      if (number != received || std::string(payload, size) != data_message(number, size - 5)) bad = true;
    }
    ++received;
    // Each request covers one message, so data stops flowing if this is left out.
    layer->request_packet();
    if (on_message) on_message();
  }
  void on_kex_done() override {
    // The first exchange fixes the session id, and each later one must leave it as it is, although
    // it brings a new hash.
    if (session_id.empty()) session_id = layer->session_id();
    if (layer->session_id() != session_id) bad = true;
  }
  void on_error(const exception_t& error) override { errors.push_back(record(error)); }

  std::unique_ptr<transport_layer_impl_t> layer;
  std::vector<std::string> hashes;
  // Time alone does not start a rekey or end an exchange here; both happen only when a test fires
  // this timer.
  std::shared_ptr<fake_timer_t::state_t> timer = std::make_shared<fake_timer_t::state_t>();
  std::string session_id;
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  bool bad = false;
  std::vector<error_record_t> errors;
  std::function<void()> on_message;
};

class transport_layer_rekey_test : public ::testing::Test {
protected:
  void start(rekey_limits_t limits) {
    auto [a, b] = tcp_pair(io);
    client.start(io, std::move(a), false, limits);
    server.start(io, std::move(b), true, limits);
    // The hash is noted in the same handler that tells the layer, and this condition is checked
    // between handlers, so the layer has finished its side when the wait ends.
    run_until([&] { return client.hashes.size() == 1 && server.hashes.size() == 1; });
  }

  void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    io.restart();
    // An error on either end stops the loop early, so the test reports the error's text instead of
    // a timeout a minute later.
    while (!done() && client.errors.empty() && server.errors.empty() &&
           std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(100ms);
    }
    ASSERT_TRUE(client.errors.empty()) << client.errors[0].description;
    ASSERT_TRUE(server.errors.empty()) << server.errors[0].description;
    ASSERT_TRUE(done()) << "timed out";
  }

  boost::asio::io_context io;
  rekey_peer_t client;
  rekey_peer_t server;
};

TEST_F(transport_layer_rekey_test, timer_rekey_keeps_the_session_and_the_data) {
  // The volume limit is far above the data sent, so the fired timer is the only cause of a second
  // exchange.
  start({1h, 1'000'000'000});
  ASSERT_FALSE(client.session_id.empty());
  EXPECT_EQ(client.session_id, server.session_id);
  EXPECT_EQ(client.session_id, client.hashes[0]);

  client.send_data(50, 100);
  fake_timer_t::fire(client.timer);  // the client is idle, so this starts an exchange
  client.send_data(50, 100);         // held back behind the KEXINIT
  // The server has not read the client's KEXINIT yet, so its data crosses the start of the
  // exchange. Reaching 100 on both sides takes the flush of the client's held half as well.
  server.send_data(100, 100);
  run_until([&] { return client.received == 100 && server.received == 100; });

  ASSERT_EQ(client.hashes.size(), 2u);
  EXPECT_EQ(server.hashes, client.hashes);
  EXPECT_NE(client.hashes[1], client.hashes[0]) << "new keys";
  EXPECT_EQ(client.layer->session_id(), client.hashes[0]) << "the session id stays";
  EXPECT_EQ(server.layer->session_id(), client.hashes[0]);
  EXPECT_FALSE(client.bad);
  EXPECT_FALSE(server.bad);
  // Two exchanges with two starts each: the deadline at the beginning and the rekey interval at
  // the end.
  EXPECT_EQ(client.timer->starts.size(), 4u);
  EXPECT_EQ(client.timer->starts.back(), 3'600'000ms);
}

TEST_F(transport_layer_rekey_test, lowered_volume_rekeys_many_times_with_data_flowing_both_ways) {
  constexpr std::uint32_t total = 1000;
  constexpr std::size_t size = 1000;
  start({1h, 32 * 1024});
  // Each side sends ten more whenever ten have arrived, so data is always in
  // flight in both directions while the keys change.
  for (rekey_peer_t* peer : {&client, &server}) {
    peer->on_message = [peer] {
      // The ten messages sent below start the flow. From then on, ten arrivals on one side trigger
      // ten sends there until 1000 are out, which the steps of ten meet exactly.
      if (peer->received % 10 == 0 && peer->sent < total) peer->send_data(10, size);
    };
    peer->send_data(10, size);
  }
  run_until([&] { return client.received == total && server.received == total; });

  EXPECT_FALSE(client.bad);
  EXPECT_FALSE(server.bad);
  // About 1 MB each way with a rekey per 32 KiB sent; exchanges that both
  // sides start at once count once.
  EXPECT_GE(client.hashes.size(), 15u);
  EXPECT_EQ(server.hashes, client.hashes);
  const std::set<std::string> distinct(client.hashes.begin(), client.hashes.end());
  EXPECT_EQ(distinct.size(), client.hashes.size()) << "every exchange makes new keys";
  EXPECT_EQ(client.layer->session_id(), client.hashes[0]);
  EXPECT_EQ(server.layer->session_id(), client.hashes[0]);
}

}  // namespace
}  // namespace zt::ssh::test
