/*
 * Exercises the bounds-checked reader for DNS wire data, from single integers up to
 * length-prefixed blocks and record types. Buffers are written as hex text and turned into bytes
 * by wire, and failures are recognised through fails_bad_format. Besides the values read, the
 * tests check position(), because a refused read should leave the decoder where it stood.
 */
#include "dns/decoder.hpp"

#include <gtest/gtest.h>

#include "dns/wire.hpp"

namespace {

using zt::dns::bytes_t;
using zt::dns::decoder_t;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

TEST(Decoder, reads_big_endian_fields) {
  const bytes_t buffer = wire("01 02 03 04 05 06 07 08 09 0a");
  decoder_t d(buffer);
  EXPECT_EQ(d.peek_u16(), 0x0102);
  EXPECT_EQ(d.read_u8(), 0x01);
  EXPECT_EQ(d.read_u16(), 0x0203);
  EXPECT_EQ(d.read_u32(), 0x04050607u);
  d.skip(1);
  bytes_t two(2);
  d.read(two);
  EXPECT_EQ(hex(two), "09 0a");
  // The reads add up to the whole buffer: 1 + 2 + 4 + 1 skipped + 2 = 10 bytes, the peek adding
  // nothing.
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(d.position(), 10u);
}

TEST(Decoder, a_short_read_fails_and_leaves_the_decoder) {
  struct case_t {
    const char* name;
    void (*read)(decoder_t&);
  };
  // The buffer is the single byte 05. As a string it declares five bytes with none behind it; for
  // "u8" it must be skipped first so that nothing is left to read.
  const case_t cases[] = {
      {"u8", [](decoder_t& d) { d.skip(1), d.read_u8(); }},
      {"u16", [](decoder_t& d) { d.read_u16(); }},
      {"u32", [](decoder_t& d) { d.read_u32(); }},
      {"peek_u16", [](decoder_t& d) { d.peek_u16(); }},
      {"skip", [](decoder_t& d) { d.skip(3); }},
      {"bytes", [](decoder_t& d) {
         bytes_t three(3);
         d.read(three);
       }},
      {"string", [](decoder_t& d) { d.skip_str(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes_t buffer = wire("05");
    decoder_t d(buffer);
    EXPECT_TRUE(fails_bad_format([&] { c.read(d); }));
    // The "u8" case moved by one byte through its own successful skip, so position 0 does not
    // apply to it.
    if (std::string(c.name) != "u8") {
      EXPECT_EQ(d.position(), 0u);
    }
  }
}

TEST(Decoder, read_rest_takes_every_remaining_byte) {
  const bytes_t buffer = wire("01 02 03");
  decoder_t d(buffer);
  d.skip(1);
  // Starts with a byte in it to show that read_rest replaces the content instead of appending.
  bytes_t rest{0xFF};
  d.read_rest(rest);
  EXPECT_EQ(hex(rest), "02 03");
  d.read_rest(rest);
  EXPECT_TRUE(rest.empty());
}

TEST(Decoder, sized_blocks_stop_at_their_end_and_skip_what_is_left) {
  const bytes_t buffer = wire("00 03 aa bb cc dd");
  decoder_t d(buffer);
  d.read_sized_u16([](decoder_t& block) {
    EXPECT_EQ(block.remaining(), 3u);
    EXPECT_EQ(block.read_u8(), 0xAA);
    // After aa the block still holds bb cc. read_u16 takes both, and read_u8 must fail although dd
    // follows in the buffer.
    EXPECT_TRUE(fails_bad_format([&] { block.read_u16(), block.read_u8(); }));
  });
  EXPECT_EQ(d.read_u8(), 0xDD) << "decoding goes on behind the block";
}

TEST(Decoder, a_declared_length_past_the_end_fails_before_the_block_is_read) {
  struct case_t {
    const char* text;
    int width;
  };
  // The last case is too short for the four-byte length itself; the others hold a complete length
  // of 5 with fewer bytes behind it.
  const case_t cases[] = {{"05 aa bb", 1}, {"00 05 aa bb", 2}, {"00 00 00 05 aa", 4}, {"00 00", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bytes_t buffer = wire(c.text);
    decoder_t d(buffer);
    bool called = false;
    auto fn = [&called](decoder_t&) { called = true; };
    EXPECT_TRUE(fails_bad_format([&] {
      switch (c.width) {
        case 1: d.read_sized_u8(fn); break;
        case 2: d.read_sized_u16(fn); break;
        default: d.read_sized_u32(fn); break;
      }
    }));
    EXPECT_FALSE(called);
    // The length bytes are given back as well, not just the missing block.
    EXPECT_EQ(d.position(), 0u);
  }
}

TEST(Decoder, peek_rtype_reads_behind_a_name_without_moving) {
  const bytes_t buffer = wire("01 'a' 00 00 29 00 01");
  decoder_t d(buffer);
  // The type stands right behind the name's zero byte: 00 29 is 41, the OPT type.
  EXPECT_EQ(d.peek_rtype(), 41);
  EXPECT_TRUE(d.at_opt());
  EXPECT_EQ(d.position(), 0u);
  // The name at offset 3 is the pointer c0 00, so the type is read from offset 5: 00 21 is 33.
  const bytes_t other = wire("01 'b' 00 c0 00 00 21");
  const decoder_t at_pointer = decoder_t::at(other, 3);
  EXPECT_EQ(at_pointer.peek_rtype(), 33) << "a pointer is skipped as two bytes";
  EXPECT_FALSE(at_pointer.at_opt());
  const bytes_t cut = wire("01 'a' 00 00");
  EXPECT_TRUE(fails_bad_format([&] { decoder_t(cut).peek_rtype(); }));
}

TEST(Decoder, a_block_decoder_cannot_start_outside_the_buffer) {
  const bytes_t buffer = wire("01 02");
  EXPECT_TRUE(fails_bad_format([&] { decoder_t::at(buffer, 3); }));
  // An offset equal to the buffer size is still allowed and gives an empty decoder; one further
  // fails.
  EXPECT_EQ(decoder_t::at(buffer, 2).remaining(), 0u);
  EXPECT_TRUE(fails_bad_format([&] { decoder_t(buffer, 1, 2); }));
}

}  // namespace
