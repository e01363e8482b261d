#include "url/host_name.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "url/punycode.hpp"

namespace {

using namespace vx::url;

const std::string u_umlaut = "\xC3\xBC";  // ü
const std::string e_acute = "\xC3\xA9";   // é

std::string repeat(const std::string& text, int times)
{
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

std::string punycode_of(const std::vector<std::uint32_t>& code_points)
{
  char out[256];
  std::uint32_t length = sizeof out;
  EXPECT_EQ(punycode_encode(static_cast<std::uint32_t>(code_points.size()), code_points.data(), nullptr, &length, out),
            punycode_success);
  return std::string(out, length);
}

TEST(EncodeHost, Table)
{
  struct case_t {
    std::string host;
    std::string encoded;
  };
  const case_t cases[] = {
      {"Ab1.c-d", "Ab1.c-d"},
      {"b" + u_umlaut + "cher.x1", "xn--bcher-kva.x1"},
      {"my_host.x1", "xn--my_host-.x1"},
      // Leading empty labels disappear with their dots; the others stay.
      {".x1.", "x1."},
      {"..x1", "x1"},
      {"a..b", "a..b"},
      {"a.", "a."},
      {"", ""},
      // Basic code points keep their case; nothing is mapped or normalised.
      {"B" + u_umlaut + "CHER", "xn--BCHER-kva"},
      // Malformed UTF-8 is skipped.
      {"b\xFF" + u_umlaut + "cher", "xn--bcher-kva"},
      {"\xC3", "xn--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(encode_host(c.host), c.encoded);
  }
}

TEST(EncodeHost, LabelLengthLimit)
{
  const std::string fits = repeat(e_acute, 31) + "a";
  const std::string too_long = repeat(e_acute, 32);
  ASSERT_EQ(fits.size(), 63u);
  ASSERT_EQ(too_long.size(), 64u);
  const std::string fits_encoded = encode_host(fits);
  EXPECT_EQ(fits_encoded.substr(0, 4), "xn--");
  EXPECT_EQ(decode_host(fits_encoded), fits);

  // A first label that becomes empty takes its dot with it; a later one
  // leaves an empty label.
  EXPECT_EQ(encode_host(too_long + ".x1"), "x1");
  EXPECT_EQ(encode_host("x1." + too_long), "x1.");
  EXPECT_EQ(encode_host("x1." + too_long + ".y"), "x1..y");
  // Labels that need no converting have no limit.
  const std::string long_ascii(100, 'a');
  EXPECT_EQ(encode_host(long_ascii), long_ascii);
}

TEST(DecodeHost, Table)
{
  struct case_t {
    std::string host;
    std::string decoded;
  };
  const case_t cases[] = {
      {"xn--bcher-kva.x1", "b" + u_umlaut + "cher.x1"},
      // Only the lower-case prefix marks a Punycode label.
      {"XN--bcher-kva.x1", "XN--bcher-kva.x1"},
      {"Xn--bcher-kva", "Xn--bcher-kva"},
      {"xn--my_host-", "my_host"},
      {"xn--BCHER-KVA", "B" + u_umlaut + "CHER"},
      // A label that does not decode becomes empty.
      {"xn---abc.x1", "x1"},
      {"x1.xn--bcher-kv!", "x1."},
      {".x1", "x1"},
      {"a..b", "a..b"},
      {"plain.host", "plain.host"},
      {"xn--", ""},
      // A surrogate (U+D800 after "a") is dropped from the text.
      {"xn--a-rc4g", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(decode_host(c.host), c.decoded);
  }
}

TEST(DecodeHost, CodePointsBeyondUnicodeAreDropped)
{
  const std::string label = "xn--" + punycode_of({'a', 0x110000, 'b', 0x10FFFF});
  EXPECT_EQ(decode_host(label), "ab\xF4\x8F\xBF\xBF");
}

TEST(DecodeHost, RoomForSixtyThreeCodePoints)
{
  EXPECT_EQ(decode_host("xn--" + std::string(63, 'a') + "-"), std::string(63, 'a'));
  EXPECT_EQ(decode_host("x.xn--" + std::string(64, 'a') + "-"), "x.");
}

// Two Punycode texts of 61 and 62 spread-out code points, 256 and 257 bytes
// long: with the prefix, labels of 260 and 261 bytes that both decode.
const std::string body_256 =
    "30tw60e7kie3kgvcsq64a77wc4i0e7d0elzxgjcnekzwkmm0drqvann68b620cw26rfu3hwg8xcx3mbpvtxi0dctudyfxm85ntkw1f3mo4atk6xgw"
    "hl96mitb2p9oqdj67cxzwhcjmiqtnchkvfot90aywoxiig6a6o9njt28ab8pzkj4r7lq8i8262a1pf1ab8zrkt5rsmj1bkrodob00abjq3doepyc"
    "jzbbnxz6b6dqrl9o1askwbjh55fbupm";
const std::string body_257 =
    "p74az9tdx7ktf5ghxscu5f5z3ogntex03a3n6pj8vf8gmhihqax22qlvthlkd8w8xtn2n7kzhessbxky4c2twq8pvikbxoyizjbupgk2xiyjmvqb"
    "4t89mkp70ksp9iik1cy2t9eu6sm1r70atj3e7518ap0dnp3rc7hw1exogti8qabi01mx2wrmcqox1mohc88aigelwzxc8g12aum9is302a2ozek"
    "o3u2jo8ajujzqxy2d7kf1dnn2jk8qg89my";

TEST(DecodeHost, LabelLengthLimit)
{
  ASSERT_EQ(body_256.size(), 256u);
  ASSERT_EQ(body_257.size(), 257u);
  for (const auto* body : {&body_256, &body_257}) {
    std::uint32_t out[63];
    std::uint32_t count = 63;
    ASSERT_EQ(punycode_decode(static_cast<std::uint32_t>(body->size()), body->data(), &count, out, nullptr),
              punycode_success);
  }
  const std::string decoded = decode_host("xn--" + body_256);
  // 61 code points beyond U+07FF: at least three bytes each.
  EXPECT_GE(decoded.size(), 61u * 3);
  EXPECT_EQ(decode_host("x.xn--" + body_257), "x.");
}

}  // namespace
