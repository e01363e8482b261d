/*
 * Drives the encoder over small fixed buffers and checks both the bytes and the cursor. The
 * encoder writes into the caller's buffer without growing it, so a plain write past the end throws
 * `std::overflow_error` and leaves position and bytes unchanged. In a sized block a callback
 * writes the body and its length goes in front; when that fails, the cursor is back where the
 * block began.
 */
#include "dns/encoder.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "dns/wire.hpp"

namespace {

using zt::dns::bytes_t;
using zt::dns::encoder_t;
using zt::dns::test::hex;
using zt::dns::test::wire;

TEST(Encoder, writes_big_endian_fields_in_place) {
  bytes_t buffer(12, 0xEE);
  encoder_t e(buffer, 1);
  EXPECT_EQ(e.remaining(), 11u);
  e.write_u8(0x01);
  e.write_u16(0x0203);
  e.write_u32(0x04050607);
  // The skipped byte keeps its 0xEE, as do the byte before the start offset and the one after the
  // last write.
  e.skip(1);
  e.write(wire("08 09"));
  EXPECT_EQ(e.position(), 11u);
  EXPECT_EQ(e.remaining(), 1u);
  EXPECT_EQ(hex(buffer), "ee 01 02 03 04 05 06 07 ee 08 09 ee");
}

TEST(Encoder, a_write_that_does_not_fit_writes_nothing) {
  struct case_t {
    const char* name;
    void (*write)(encoder_t&);
  };
  const case_t cases[] = {
      {"u16", [](encoder_t& e) { e.write_u16(0xFFFF); }},
      {"u32", [](encoder_t& e) { e.write_u32(0xFFFFFFFF); }},
      {"bytes", [](encoder_t& e) { e.write(wire("ff ff")); }},
      {"skip", [](encoder_t& e) { e.skip(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t buffer(3, 0);
    // Starting at 2 of 3 leaves one byte, too little for each case; half a write would show as ff
    // in the last byte.
    encoder_t e(buffer, 2);
    try {
      c.write(e);
      ADD_FAILURE() << "no overflow";
    } catch (const std::overflow_error& err) {
      EXPECT_STREQ(err.what(), "overflow");
    }
    EXPECT_EQ(e.position(), 2u);
    EXPECT_EQ(e.remaining(), 1u);
    EXPECT_EQ(hex(buffer), "00 00 00");
  }
}

TEST(Encoder, skip_of_nothing_and_writes_at_the_end) {
  bytes_t buffer(2, 0);
  encoder_t e(buffer);
  e.skip(0);
  e.write_u16(0xABCD);
  e.skip(0);
  e.write(nullptr, 0);
  EXPECT_EQ(e.remaining(), 0u);
  EXPECT_THROW(e.write_u8(1), std::overflow_error);
}

TEST(Encoder, limited_copy_caps_the_room_and_measure_counts_the_bytes) {
  bytes_t buffer(10, 0);
  encoder_t e(buffer);
  encoder_t capped = e.limited(3);
  EXPECT_EQ(capped.remaining(), 3u);
  EXPECT_EQ(e.limited(100).remaining(), 10u);
  // `measure` runs the writer on `capped` itself: two of its three bytes are used up, so the
  // `write_u16` below finds one left and throws.
  EXPECT_EQ(capped.measure([](encoder_t& x) { x.write_u16(1); }), 2u);
  EXPECT_THROW(capped.write_u16(1), std::overflow_error);
  EXPECT_EQ(e.position(), 0u) << "the original cursor does not move";
}

TEST(Encoder, sized_blocks_carry_their_length) {
  bytes_t buffer(16, 0);
  encoder_t e(buffer);
  e.write_sized_u8([](encoder_t& b) { b.write(wire("'abc'")); });
  // The empty inner block still writes its length byte 00, so the outer length is 1.
  e.write_sized_u16([](encoder_t& b) { b.write_sized_u8([](encoder_t&) {}); });
  e.write_sized_u32([](encoder_t& b) { b.write_u8(0x7F); });
  buffer.resize(buffer.size() - e.remaining());
  EXPECT_EQ(hex(buffer), "03 61 62 63 00 01 00 00 00 00 01 7f");
}

TEST(Encoder, a_block_over_its_field_maximum_fails_and_leaves_the_encoder) {
  bytes_t buffer(400, 0);
  encoder_t e(buffer, 5);
  // 395 bytes are free, so it is the one-byte length, at most 255, that refuses a body of 256.
  EXPECT_THROW(e.write_sized_u8([](encoder_t& b) { b.write(bytes_t(256, 'x')); }), std::overflow_error);
  EXPECT_EQ(e.position(), 5u);
  EXPECT_EQ(e.remaining(), 395u);
  e.write_sized_u8([](encoder_t& b) { b.write(bytes_t(255, 'x')); });
  EXPECT_EQ(e.position(), 5u + 256u);
}

TEST(Encoder, a_block_that_overflows_the_buffer_leaves_the_encoder) {
  bytes_t buffer(4, 0);
  encoder_t e(buffer);
  // Two length bytes and a body of four need six bytes where four exist.
  EXPECT_THROW(e.write_sized_u16([](encoder_t& b) { b.write_u32(1); }), std::overflow_error);
  EXPECT_EQ(e.position(), 0u);
  EXPECT_THROW(e.limited(1).write_sized_u16([](encoder_t&) {}), std::overflow_error)
      << "not even the length fits";
}

}  // namespace
