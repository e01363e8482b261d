/*
 * Pins the byte layout of SSH connection-protocol messages and the parsers' handling of them.
 * Builder output is first compared with byte strings written out by hand, then fed back through
 * the parsers and checked field by field. The last two tests damage valid messages, by an added
 * byte or by cutting them short, and expect an exception with a fixed description. Parsers take
 * what follows the message number, so payloads pass through body() first.
 */
#include "ssh/connection_messages.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/exception.hpp"

namespace zt::ssh::connection {
namespace {

using namespace std::string_literals;

// Drops the message number. The payload must not be empty, or substr(1) throws. The result is a
// new string, kept in a named local wherever parsed fields are compared later, so a field that
// views its input stays valid.
std::string body(const std::string& payload) { return payload.substr(1); }

TEST(connection_messages, builders_give_the_rfc_4254_layout) {
  struct case_t {
    const char* name;
    std::string built;
    std::string expected;
  };
  // The s suffix keeps the full length of literals with NUL bytes. Some literals are split because
  // a hex escape swallows every hex digit after it: "\x01" followed directly by "a" would be the
  // single byte 0x1a. Numbers are big-endian, so the window adjustment of 98304, or 0x18000, is
  // written 00 01 80 00.
  const case_t cases[] = {
      {"global request", build_global_request("a", true, "xy"), "\x50\0\0\0\x01" "a\x01xy"s},
      {"request success", build_request_success("zz"), "\x51zz"s},
      {"request failure", build_request_failure(), "\x52"s},
      {"channel open", build_channel_open("s", 1, 2, 3, "d"),
       "\x5a\0\0\0\x01s\0\0\0\x01\0\0\0\x02\0\0\0\x03" "d"s},
      {"open confirmation", build_open_confirmation(4, 5, 0x30000, 0xC000, ""),
       "\x5b\0\0\0\x04\0\0\0\x05\0\x03\0\0\0\0\xc0\0"s},
      {"open failure", build_open_failure(7, 4, "no"), "\x5c\0\0\0\x07\0\0\0\x04\0\0\0\x02no\0\0\0\0"s},
      {"window adjust", build_window_adjust(1, 98304), "\x5d\0\0\0\x01\0\x01\x80\0"s},
      {"data", build_data(2, 0, "abc"), "\x5e\0\0\0\x02\0\0\0\x03" "abc"s},
      {"extended data", build_data(2, 1, "e"), "\x5f\0\0\0\x02\0\0\0\x01\0\0\0\x01" "e"s},
      {"eof", build_channel_message(96, 9), "\x60\0\0\0\x09"s},
      {"close", build_channel_message(97, 9), "\x61\0\0\0\x09"s},
      {"channel request", build_channel_request(3, "exec", false, "\0\0\0\x03" "cat"s),
       "\x62\0\0\0\x03\0\0\0\x04" "exec\0\0\0\0\x03" "cat"s},
      {"channel success", build_channel_message(99, 0), "\x63\0\0\0\0"s},
      {"channel failure", build_channel_message(100, 0), "\x64\0\0\0\0"s},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
}

// Numeric fields within one message get different values, so a parser that swapped two of them
// would fail.
TEST(connection_messages, parsers_read_what_the_builders_wrote) {
  const std::string request_body = body(build_global_request("keep", true, "rest"));
  const auto request = parse_global_request(request_body);
  EXPECT_EQ(request.name, "keep");
  EXPECT_TRUE(request.want_reply);
  EXPECT_EQ(request.data, "rest");

  const std::string open_body = body(build_channel_open("session", 7, 100, 200, "x"));
  const auto open = parse_channel_open(open_body);
  EXPECT_EQ(open.type, "session");
  EXPECT_EQ(open.sender, 7u);
  EXPECT_EQ(open.window, 100u);
  EXPECT_EQ(open.max_packet, 200u);
  EXPECT_EQ(open.data, "x");

  const std::string confirmation_body = body(build_open_confirmation(1, 2, 3, 4, "yz"));
  const auto confirmation = parse_open_confirmation(confirmation_body);
  EXPECT_EQ(confirmation.recipient, 1u);
  EXPECT_EQ(confirmation.sender, 2u);
  EXPECT_EQ(confirmation.window, 3u);
  EXPECT_EQ(confirmation.max_packet, 4u);
  EXPECT_EQ(confirmation.data, "yz");

  const std::string failure_body = body(build_open_failure(5, 2, "connect failed"));
  const auto failure = parse_open_failure(failure_body);
  EXPECT_EQ(failure.recipient, 5u);
  EXPECT_EQ(failure.reason, 2u);
  EXPECT_EQ(failure.description, "connect failed");
  EXPECT_EQ(failure.language, "");

  // The largest 32-bit value shows that the amount is neither cut nor treated as signed.
  const std::string adjust_body = body(build_window_adjust(6, 0xFFFFFFFF));
  const auto adjust = parse_window_adjust(adjust_body);
  EXPECT_EQ(adjust.recipient, 6u);
  EXPECT_EQ(adjust.bytes, 0xFFFFFFFFu);

  const std::string data_body = body(build_data(8, 0, "payload"));
  const auto data = parse_data(data_body);
  EXPECT_EQ(data.recipient, 8u);
  EXPECT_EQ(data.type, 0u);
  EXPECT_EQ(data.data, "payload");

  // A nonzero type makes build_data() write message 95 with a type field, while type 0 gives
  // message 94 without one. Each form has its own parser.
  const std::string extended_body = body(build_data(8, 1, "err"));
  const auto extended = parse_extended_data(extended_body);
  EXPECT_EQ(extended.type, 1u);
  EXPECT_EQ(extended.data, "err");

  const std::string channel_request_body = body(build_channel_request(9, "exit-status", false, "abcd"));
  const auto channel_request = parse_channel_request(channel_request_body);
  EXPECT_EQ(channel_request.recipient, 9u);
  EXPECT_EQ(channel_request.type, "exit-status");
  EXPECT_FALSE(channel_request.want_reply);
  EXPECT_EQ(channel_request.data, "abcd");

  EXPECT_EQ(parse_recipient(body(build_channel_message(97, 4294967295u))), 4294967295u);
  // This message has no fields, so an empty body is complete.
  EXPECT_NO_THROW(parse_request_failure(""));
}

// Messages of fixed fields refuse trailing bytes; the others take them as data.
TEST(connection_messages, trailing_bytes_are_refused_after_fixed_fields) {
  using parser_t = std::function<void(std::string_view)>;
  struct case_t {
    const char* name;
    std::string payload;
    parser_t parse;
  };
  // In the data cases the string's own length covers only "d", which leaves the added "x" over.
  // The lambdas discard the results, so parsers with different return types fit one signature.
  const case_t cases[] = {
      {"open failure", build_open_failure(1, 2, "d") + "x", [](auto b) { parse_open_failure(b); }},
      {"window adjust", build_window_adjust(1, 2) + "x", [](auto b) { parse_window_adjust(b); }},
      {"data", build_data(1, 0, "d") + "x", [](auto b) { parse_data(b); }},
      {"extended data", build_data(1, 1, "d") + "x", [](auto b) { parse_extended_data(b); }},
      {"eof", build_channel_message(96, 1) + "x", [](auto b) { parse_recipient(b); }},
      {"request failure", build_request_failure() + "x", [](auto b) { parse_request_failure(b); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.parse(body(c.payload));
      // Reached only if the parser did not throw. It records a failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const exception_t& e) {
      EXPECT_EQ(e.description(), "ssh-connection: Invalid message format");
      // Reason 2 is the SSH protocol error code.
      EXPECT_EQ(e.disconnect_reason(), 2u);
    }
  }
}

// Every proper prefix of a message is too short for it.
TEST(connection_messages, short_payloads_are_unexpected_ends) {
  using parser_t = std::function<void(std::string_view)>;
  struct case_t {
    const char* name;
    std::string payload;
    parser_t parse;
  };
  // Messages that end in free-form data are built with that data empty. Otherwise a cut inside it
  // would leave a valid, shorter message, and the parser would rightly accept it.
  const case_t cases[] = {
      {"global request", build_global_request("n", true, ""), [](auto b) { parse_global_request(b); }},
      {"channel open", build_channel_open("t", 1, 2, 3, ""), [](auto b) { parse_channel_open(b); }},
      {"open confirmation", build_open_confirmation(1, 2, 3, 4, ""), [](auto b) { parse_open_confirmation(b); }},
      {"open failure", build_open_failure(1, 2, "d"), [](auto b) { parse_open_failure(b); }},
      {"window adjust", build_window_adjust(1, 2), [](auto b) { parse_window_adjust(b); }},
      {"data", build_data(1, 0, "d"), [](auto b) { parse_data(b); }},
      {"extended data", build_data(1, 1, "d"), [](auto b) { parse_extended_data(b); }},
      {"channel request", build_channel_request(1, "t", true, ""), [](auto b) { parse_channel_request(b); }},
      {"close", build_channel_message(97, 1), [](auto b) { parse_recipient(b); }},
  };
  for (const case_t& c : cases) {
    const std::string whole = body(c.payload);
    // Starts with the empty body and stops one byte short of the whole. A window adjustment has
    // two 4-byte fields, so it is tried at lengths 0 to 7, cutting both between fields and inside
    // them.
    for (std::size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(length));
      try {
        c.parse(std::string_view(whole).substr(0, length));
        ADD_FAILURE() << "accepted";
      } catch (const exception_t& e) {
        EXPECT_EQ(e.description(), "Unexpected end of packet");
      }
    }
  }
}

}  // namespace
}  // namespace zt::ssh::connection
