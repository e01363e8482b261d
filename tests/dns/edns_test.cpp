/*
 * Encodes and decodes single EDNS OPT records and compares exact bytes. The response code is
 * split: the record carries the bits above the low four, and `decode` merges them into the `rcode`
 * that the caller has filled from the header. Options are keyed by their code, and `option` builds
 * their data from the byte notation that `wire` reads.
 */
#include "dns/edns.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "dns/wire.hpp"

namespace {

using namespace zt::dns;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

std::shared_ptr<edns::unknown_option_t> option(const char* bytes) {
  auto o = std::make_shared<edns::unknown_option_t>();
  o->data = wire(bytes);
  return o;
}

TEST(Edns, options_are_written_in_code_order) {
  edns::record_t r;
  r.payload_size = 1232;
  r.flags = 0x8000;
  r.options[10] = option("aa bb");
  r.options[3] = option("");
  bytes_t out(64, 0);
  encoder_t e(out);
  // 0x2A1 is written as its upper eight bits, 2a; the low digit 1 is not in the record. Decoding
  // joins 0x2A0 with the 3 of ERR_NOT_EXIST and gives 0x2A3.
  r.encode(e, static_cast<rcode_t>(0x2A1), nullptr);
  out.resize(out.size() - e.remaining());
  EXPECT_EQ(hex(out), "00 00 29 04 d0 2a 00 80 00 00 0a 00 03 00 00 00 0a 00 02 aa bb");

  decoder_t d(out);
  edns::record_t back;
  // An option held beforehand must be gone after decoding, hence the size of 2 below.
  back.options[99] = option("ff");
  rcode_t rcode = ERR_NOT_EXIST;
  back.decode(d, rcode);
  EXPECT_EQ(rcode, 0x2A3) << "upper bits from the record, lower from the header";
  EXPECT_EQ(back.payload_size, 1232);
  EXPECT_EQ(back.flags, 0x8000);
  ASSERT_EQ(back.options.size(), 2u);
  EXPECT_EQ(hex(std::dynamic_pointer_cast<edns::unknown_option_t>(back.options.at(10))->data), "aa bb");
}

TEST(Edns, the_first_of_two_options_with_one_code_is_kept) {
  const bytes_t w = wire("00 00 29 10 00 00 00 00 00 00 0a 00 05 00 01 01 00 05 00 01 02");
  decoder_t d(w);
  edns::record_t r;
  rcode_t rcode = ERR_OK;
  r.decode(d, rcode);
  ASSERT_EQ(r.options.size(), 1u);
  EXPECT_EQ(hex(std::dynamic_pointer_cast<edns::unknown_option_t>(r.options.at(5))->data), "01");
}

TEST(Edns, a_bad_record_keeps_the_fields_read_before_the_check) {
  // The version byte 01 fails the check, but the size, the flags and the code bits (0x07 << 4 =
  // 0x70) are stored by then.
  const bytes_t w = wire("00 00 29 02 00 07 01 00 40 00 00");
  decoder_t d(w);
  edns::record_t r;
  rcode_t rcode = ERR_OK;
  EXPECT_TRUE(fails_bad_format([&] { r.decode(d, rcode); }));
  EXPECT_EQ(r.payload_size, 512);
  EXPECT_EQ(r.flags, 0x0040);
  EXPECT_EQ(rcode, 0x70);
}

TEST(Edns, every_option_is_unknown) {
  for (int code : {0, 3, 8, 10, 12, 65535}) {
    const auto o = edns::make_option(code);
    EXPECT_NE(std::dynamic_pointer_cast<edns::unknown_option_t>(o), nullptr) << code;
  }
  EXPECT_EQ(edns::record_t().payload_size, 4096);
}

}  // namespace
