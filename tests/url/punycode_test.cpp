#include "url/punycode.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vx::url;
using code_points_t = std::vector<std::uint32_t>;

struct encoded_t {
  punycode_status_t status;
  std::string text;
};

struct decoded_t {
  punycode_status_t status;
  code_points_t code_points;
  std::vector<unsigned char> case_flags;
};

encoded_t encode(const code_points_t& input, std::uint32_t room = 256, const unsigned char* case_flags = nullptr)
{
  std::string out(room, '\0');
  std::uint32_t length = room;
  const auto status =
      punycode_encode(static_cast<std::uint32_t>(input.size()), input.data(), case_flags, &length, out.data());
  if (status != punycode_success) return {status, {}};
  out.resize(length);
  return {status, out};
}

decoded_t decode(const std::string& input, std::uint32_t room = 63)
{
  code_points_t out(room);
  std::vector<unsigned char> flags(room);
  std::uint32_t length = room;
  const auto status =
      punycode_decode(static_cast<std::uint32_t>(input.size()), input.data(), &length, out.data(), flags.data());
  if (status != punycode_success) return {status, {}, {}};
  out.resize(length);
  flags.resize(length);
  return {status, out, flags};
}

code_points_t ascii(const std::string& text) { return code_points_t(text.begin(), text.end()); }

// Sample strings of RFC 3492 section 7.1 and the cases the callers meet.
struct vector_t {
  const char* name;
  code_points_t code_points;
  std::string encoded;
};

const std::vector<vector_t> vectors = {
    {"german", {'b', 0xFC, 'c', 'h', 'e', 'r'}, "bcher-kva"},
    {"basic only", ascii("my_host"), "my_host-"},
    {"empty", {}, ""},
    {"arabic",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639, 0x0631,
      0x0628, 0x064A, 0x061F},
     "egbpdaj6bu4bxfgehfvwxn"},
    {"chinese", {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}, "ihqwcrb4cv8a8dqg056pqjye"},
    {"japanese", {0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}, "d9juau41awczczp"},
    {"mixed", {0x30D1, 0x30D5, 0x30A3, 0x30FC, 'd', 'e', 0x30EB, 0x30F3, 0x30D0}, "de-jg4avhby1noc0d"},
    {"upper-case basics kept", {'3', 0x5E74, 'B', 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}, "3B-ww4c5e180e575a65lsy2b"},
    {"ascii with delimiters", ascii("-> $1.00 <-"), "-> $1.00 <--"},
};

TEST(Punycode, EncodesAndDecodesTheVectors)
{
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto encoded = encode(v.code_points);
    ASSERT_EQ(encoded.status, punycode_success);
    EXPECT_EQ(encoded.text, v.encoded);
    const auto decoded = decode(v.encoded);
    ASSERT_EQ(decoded.status, punycode_success);
    EXPECT_EQ(decoded.code_points, v.code_points);
  }
}

TEST(Punycode, UpperCaseDigitsDecodeLikeLowerCaseAndSetCaseFlags)
{
  const auto decoded = decode("BCHER-KVA");
  ASSERT_EQ(decoded.status, punycode_success);
  EXPECT_EQ(decoded.code_points, (code_points_t{'B', 0xFC, 'C', 'H', 'E', 'R'}));
  // Basic letters flag their own case; the inserted code point takes the
  // flag of its number's last digit, "A".
  EXPECT_EQ(decoded.case_flags, (std::vector<unsigned char>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(decode("bcher-kvA").case_flags, (std::vector<unsigned char>{0, 1, 0, 0, 0, 0}));
}

TEST(Punycode, CaseFlagsShapeTheEncoding)
{
  const code_points_t input = {'b', 0xFC, 'c', 'h', 'e', 'r'};
  const unsigned char flags[] = {1, 1, 0, 1, 0, 0};
  EXPECT_EQ(encode(input, 256, flags).text, "BcHer-kvA");
  const unsigned char lower[] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode(ascii("ABC"), 256, lower).text, "abc-");
}

TEST(Punycode, RoomLimits)
{
  // A basic code point needs two free places: itself and the delimiter.
  EXPECT_EQ(encode(ascii("a"), 1).status, punycode_big_output);
  EXPECT_EQ(encode(ascii("a"), 2).text, "a-");
  EXPECT_EQ(encode(code_points_t{'b', 0xFC, 'c', 'h', 'e', 'r'}, 8).status, punycode_big_output);
  EXPECT_EQ(encode(code_points_t{'b', 0xFC, 'c', 'h', 'e', 'r'}, 9).text, "bcher-kva");

  // 63 code points fit the decoders' room, 64 do not.
  const code_points_t fits(63, 0xE9);
  const code_points_t too_many(64, 0xE9);
  const auto fits_text = encode(fits).text;
  const auto too_many_text = encode(too_many).text;
  ASSERT_FALSE(fits_text.empty());
  ASSERT_FALSE(too_many_text.empty());
  EXPECT_EQ(decode(fits_text).code_points, fits);
  EXPECT_EQ(decode(too_many_text).status, punycode_big_output);
  // Basic code points alone that exceed the room.
  EXPECT_EQ(decode(std::string(64, 'a') + "-").status, punycode_big_output);
  EXPECT_EQ(decode(std::string(63, 'a') + "-").status, punycode_success);
}

TEST(Punycode, BadInput)
{
  struct case_t {
    std::string input;
    punycode_status_t status;
  };
  const case_t cases[] = {
      // "-" first: decoding starts at it, and it is no digit.
      {"-abc", punycode_bad_input},
      // No delimiter: every byte is a digit.
      {"abc", punycode_success},
      {std::string("a\x80-b"), punycode_bad_input},
      {std::string("b\xFC" "cher-kva"), punycode_bad_input},
      {"bcher-kv!", punycode_bad_input},
      // Ends inside a number: "z" (25) is above every threshold.
      {"bcher-z", punycode_bad_input},
      {"bcher-", punycode_success},
      {"", punycode_success},
      // Numbers too large for 32 bits.
      {"99999999999", punycode_overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode(c.input).status, c.status);
  }
  EXPECT_EQ(decode("bcher-").code_points, ascii("bcher"));
}

TEST(Punycode, EncoderOverflowsOnHugeDeltas)
{
  // The delta up to the second code point no longer fits 32 bits.
  EXPECT_EQ(encode(code_points_t{0x80, 0xFFFFFFFF, 0xFFFFFFFF}).status, punycode_overflow);
}

TEST(Punycode, Adapt)
{
  EXPECT_EQ(punycode_adapt(0, 1, true), 0u);
  // The first adaptation of "bücher": delta 745 over 6 code points.
  EXPECT_EQ(punycode_adapt(745, 6, true), 0u);
  EXPECT_EQ(punycode_adapt(1000000, 10, false), 105u);
}

}  // namespace
