/*
 * Checks the reader that takes SSH wire fields off the front of a byte range: bytes, booleans,
 * big-endian 32-bit numbers, length-prefixed strings and big integers. Reads move through the
 * payload in order, and what is left can be viewed at any point. A read that does not fit must
 * throw a protocol error and leave the position alone, which one helper checks for every kind of
 * truncated field. The reader refers to the caller's bytes, so each test keeps its string alive
 * beside it.
 */
#include "ssh/in_payload.hpp"

#include <string>

#include <openssl/bn.h>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"

using namespace std::string_literals;

namespace zt::ssh::util {
namespace {

// Runs `read` and checks that it fails with "Unexpected end of packet" and leaves the view as it was.
template <class Read>
void expect_end_of_packet(const std::string& bytes, Read read) {
  in_payload_t payload(bytes);
  try {
    read(payload);
    ADD_FAILURE() << "no exception";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.code(), make_error_code(protocol_error));
    EXPECT_STREQ(e.what(), "Protocol error");
    EXPECT_EQ(e.disconnect_reason(), 2u);
    EXPECT_EQ(e.description(), "Unexpected end of packet");
  }
  // For a string or mpint this means that the four length bytes are given back too, when the body
  // turns out to be short.
  EXPECT_EQ(payload.remaining(), bytes);
}

TEST(in_payload, reads_each_field_kind_in_order) {
  // The literal is split because a hex escape takes in every hex digit after it: "\x03abc" would
  // be one oversized escape. The s suffix makes the length count the embedded NULs.
  const std::string bytes = "\x05\x01" "\x00\x01\x02\x03" "\x00\x00\x00\x03" "abc" "\x00\x00\x00\x02\x00\x80" "rest"s;
  in_payload_t payload(bytes.data(), bytes.size());
  EXPECT_EQ(payload.peek_byte(), 5);
  EXPECT_EQ(payload.read_byte(), 5);
  EXPECT_TRUE(payload.read_bool());
  EXPECT_EQ(payload.read_uint32(), 0x00010203u);
  EXPECT_EQ(payload.read_string(), "abc");
  const scoped_bn_t n = payload.read_mpint();
  EXPECT_EQ(BN_get_word(n.get()), 128u);
  // Reads the rest without consuming it, so the four bytes are still there for skip(4).
  EXPECT_EQ(payload.to_string(), "rest");
  EXPECT_FALSE(payload.empty());
  payload.skip(4);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(payload.remaining().size(), 0u);
}

TEST(in_payload, truncated_fields_throw_and_consume_nothing) {
  expect_end_of_packet(""s, [](in_payload_t& p) { p.read_byte(); });
  expect_end_of_packet(""s, [](in_payload_t& p) { p.peek_byte(); });
  expect_end_of_packet(""s, [](in_payload_t& p) { p.read_bool(); });
  expect_end_of_packet("\x01\x02\x03"s, [](in_payload_t& p) { p.read_uint32(); });
  expect_end_of_packet("\x00\x00\x00"s, [](in_payload_t& p) { p.read_string(); });
  expect_end_of_packet("\x00\x00\x00\x05" "abcd"s, [](in_payload_t& p) { p.read_string(); });
  expect_end_of_packet("\x00\x00\x00\x05" "abcd"s, [](in_payload_t& p) { p.read_string_view(); });
  expect_end_of_packet("\xff\xff\xff\xff" "abcd"s, [](in_payload_t& p) { p.read_string(); });
  // 0xfffffffc plus the four length bytes wraps to 0 in 32 bits, so a bounds check that adds them
  // in that width would let this through.
  expect_end_of_packet("\xff\xff\xff\xfc" "abcd"s, [](in_payload_t& p) { p.read_string_view(); });
  expect_end_of_packet("\x00\x00\x00\x02\x01"s, [](in_payload_t& p) { p.read_mpint(); });
  expect_end_of_packet("\xff\xff\xff\xff"s, [](in_payload_t& p) { p.read_mpint(); });
  expect_end_of_packet("ab"s, [](in_payload_t& p) { p.skip(3); });
}

TEST(in_payload, empty_string_consumes_exactly_four_bytes) {
  const std::string bytes = "\x00\x00\x00\x00X"s;
  in_payload_t payload(bytes);
  EXPECT_EQ(payload.read_string(), "");
  EXPECT_EQ(payload.to_string(), "X");
}

TEST(in_payload, string_view_points_into_the_payload) {
  const std::string bytes = "\x00\x00\x00\x02hi!"s;
  in_payload_t payload(bytes);
  const std::string_view view = payload.read_string_view();
  EXPECT_EQ(view, "hi");
  // The view starts right after the four-byte length, in the caller's own buffer: nothing is
  // copied, and the view dies with that buffer.
  EXPECT_EQ(view.data(), bytes.data() + 4);
  EXPECT_EQ(payload.remaining(), "!");
}

TEST(in_payload, peek_does_not_consume) {
  const std::string bytes = "\x07"s;
  in_payload_t payload(bytes);
  EXPECT_EQ(payload.peek_byte(), 7);
  EXPECT_FALSE(payload.empty());
  EXPECT_EQ(payload.read_byte(), 7);
  EXPECT_TRUE(payload.empty());
}

TEST(in_payload, booleans) {
  struct case_t {
    char byte;
    // Any nonzero byte reads as true, not just 1.
    bool value;
  } cases[] = {{0, false}, {1, true}, {2, true}, {'\xff', true}};
  for (const auto& c : cases) {
    const std::string bytes(1, c.byte);
    in_payload_t payload(bytes);
    EXPECT_EQ(payload.read_bool(), c.value) << int(c.byte);
  }
}

TEST(in_payload, mpints_are_unsigned_magnitudes) {
  // A lone 0x80 reads as 128, although the top bit would make it negative in two's complement;
  // with a leading zero byte it gives the same value. A zero length gives 0.
  struct case_t {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"\x00\x00\x00\x00"s, "0"},
      {"\x00\x00\x00\x02\x00\x80"s, "80"},
      {"\x00\x00\x00\x01\x80"s, "80"},
      {"\x00\x00\x00\x01\x7f"s, "7F"},
      {"\x00\x00\x00\x03\x00\x00\x01"s, "01"},
      {"\x00\x00\x00\x05\x09\xa3\x78\xf9\xb2"s, "09A378F9B2"},
  };
  for (const auto& c : cases) {
    in_payload_t payload(c.bytes);
    const scoped_bn_t n = payload.read_mpint();
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(BN_is_negative(n.get()), 0);
    // BN_bn2hex allocates the text, which has to go back through OPENSSL_free. It writes whole
    // bytes, hence "01" for one, but "0" for zero.
    char* hex = BN_bn2hex(n.get());
    EXPECT_STREQ(hex, c.hex);
    OPENSSL_free(hex);
  }
}

TEST(in_payload, uint32_is_big_endian) {
  const std::string bytes = "\xde\xad\xbe\xef"s;
  in_payload_t payload(bytes);
  EXPECT_EQ(payload.read_uint32(), 0xdeadbeefu);
}

}  // namespace
}  // namespace zt::ssh::util
