/*
 * Tests the conversion of domain names between text and wire form, along with skipping, comparing
 * and plain character strings. Small helpers encode or decode one name in a fresh buffer, and
 * tables of cases probe the limits: 63 bytes in a label, 255 in a whole name and ten pointers in a
 * row. Compression is switched off here by passing no table to dname_encode, so pointers occur
 * only in hand-written bytes. Failed operations are also checked for leaving the decoder or
 * encoder where it was.
 */
#include "dns/dname.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dns/wire.hpp"

namespace {

using zt::dns::bytes_t;
using zt::dns::decoder_t;
using zt::dns::encoder_t;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

bytes_t encoded(const std::string& name) {
  // 400 bytes is more than the 255 a name may take, so an oversized name meets the format check
  // and not the end of the buffer. What stays unused is cut off afterwards.
  bytes_t buffer(400, 0);
  encoder_t e(buffer);
  zt::dns::dname_encode(e, name, nullptr);
  buffer.resize(buffer.size() - e.remaining());
  return buffer;
}

// The decoder starts at the offset but sees the whole buffer, so pointers can lead to bytes before
// it.
std::string decoded(const bytes_t& buffer, std::uint64_t at = 0) {
  decoder_t d = decoder_t::at(buffer, at);
  std::string name;
  zt::dns::dname_decode(d, name);
  return name;
}

std::string label(std::size_t size, char c = 'x') { return std::string(size, c); }

// A wire name of labels of these sizes, with its zero byte.
bytes_t wire_name(std::initializer_list<std::size_t> sizes) {
  // The sizes are not checked, so a caller can also build names that are too long, such as 63, 63,
  // 63, 62.
  bytes_t out;
  for (const auto size : sizes) {
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), size, 'x');
  }
  out.push_back(0);
  return out;
}

TEST(DnameEncode, texts_to_wire) {
  struct case_t {
    std::string text;
    const char* wire;
  };
  // The final dot is optional, letter case is kept, and "a.." comes out like "a.".
  const case_t cases[] = {
      {"", "00"},
      {".", "00"},
      {"bb.cc", "02 62 62 02 63 63 00"},
      {"bb.cc.", "02 62 62 02 63 63 00"},
      {"a..", "01 61 00"},
      {"a.", "01 61 00"},
      {"AA.Bb", "02 41 41 02 42 62 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encoded(c.text)), hex(wire(c.wire))) << c.text;
}

TEST(DnameEncode, label_and_name_limits) {
  struct case_t {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::string l63 = label(63);
  // Each label costs its size plus a length byte, and the name ends with a zero byte: 3 * 64 + 62
  // + 1 = 255 fits, a last label of 62 makes 256, and four labels of 63 make 257.
  const case_t cases[] = {
      {"empty first label", ".a", false},
      {"empty inner label", "a..b", false},
      {"two dots", "..", false},
      {"63-byte label", l63, true},
      {"64-byte label", label(64), false},
      {"255 wire bytes", l63 + "." + l63 + "." + l63 + "." + label(61), true},
      {"255 wire bytes with the dot", l63 + "." + l63 + "." + l63 + "." + label(61) + ".", true},
      {"256 wire bytes", l63 + "." + l63 + "." + l63 + "." + label(62), false},
      {"four 63-byte labels", l63 + "." + l63 + "." + l63 + "." + l63, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ok) {
      const bytes_t w = encoded(c.text);
      EXPECT_LE(w.size(), 255u);
      // Decoding puts a dot at the end, so the texts are compared as names and not as strings.
      EXPECT_TRUE(zt::dns::dname_equal(decoded(w), c.text));
    } else {
      EXPECT_TRUE(fails_bad_format([&] { encoded(c.text); }));
    }
  }
}

TEST(DnameEncode, a_name_that_does_not_fit_overflows) {
  bytes_t buffer(4, 0);
  encoder_t e(buffer);
  // "aa.bb" needs 7 bytes and finds 4. A full buffer is reported by a different exception than a
  // malformed name.
  EXPECT_THROW(zt::dns::dname_encode(e, "aa.bb", nullptr), std::overflow_error);
}

TEST(DnameDecode, wire_to_texts) {
  struct case_t {
    const char* what;
    bytes_t wire;
    std::uint64_t at;
    std::optional<std::string> text;  // none: fails
  };
  const std::string l63 = label(63) + ".";
  // 10 pointers in a row, each to the one before it; the first to "a".
  bytes_t chain = wire("01 'a' 00");
  // The name takes offsets 0 to 2, so pointer i stands at 3 + 2 * i and leads to the one before
  // it: pointer 1 at offset 5 holds 3, pointer 0 holds 0. Starting at pointer 9 follows ten
  // pointers, at pointer 10 eleven.
  for (int i = 0; i < 11; ++i) {
    const auto target = static_cast<std::uint8_t>(i == 0 ? 0 : 3 + 2 * (i - 1));
    chain.push_back(0xC0);
    chain.push_back(target);
  }
  // Length bytes with the top bits 01 or 10 (40 and 80) are neither labels nor pointers and must
  // fail. A pointer forward is accepted; it is the limit on pointers, not their direction, that
  // ends a loop.
  const case_t cases[] = {
      {"root", wire("00"), 0, "."},
      {"root after labels", wire("01 'a' 00"), 0, "a."},
      {"case kept", wire("02 'AA' 02 'Bb' 02 'CC' 00"), 0, "AA.Bb.CC."},
      {"255 wire bytes", wire_name({63, 63, 63, 61}), 0, l63 + l63 + l63 + label(61) + "."},
      {"256 wire bytes", wire_name({63, 63, 63, 62}), 0, {}},
      {"10 pointers", chain, 3 + 2 * 9, "a."},
      {"11 pointers", chain, 3 + 2 * 10, {}},
      {"pointer to itself", wire("c0 00"), 0, {}},
      {"prefix 01", wire("01 'a' 40 00"), 0, {}},
      {"prefix 10", wire("01 'a' 80 00"), 0, {}},
      {"pointer past the end", wire("01 'a' c0 09"), 0, {}},
      {"pointer to the end", wire("01 'a' c0 04"), 0, {}},
      {"label past the end", wire("03 'ab'"), 0, {}},
      {"no zero byte", wire("01 'a'"), 0, {}},
      {"empty", bytes_t{}, 0, {}},
      {"pointer forward", wire("c0 02 01 'z' 00"), 0, "z."},
      {"labels then pointer", wire("01 'z' 00 01 'y' c0 00"), 3, "y.z."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) {
      EXPECT_EQ(decoded(c.wire, c.at), *c.text);
    } else {
      // Built here instead of through decoded() so that the position can be examined after the
      // failure.
      decoder_t d = decoder_t::at(c.wire, c.at);
      std::string out;
      EXPECT_TRUE(fails_bad_format([&] { zt::dns::dname_decode(d, out); }));
      EXPECT_EQ(d.position(), c.at) << "a failed read leaves the decoder";
    }
  }
}

TEST(DnameDecode, a_pointer_inside_a_block_reaches_the_whole_message) {
  // The block is the two bytes c0 00 behind the length at offset 3, while the pointer leads to
  // offset 0, outside the block.
  const bytes_t buffer = wire("01 'q' 00 00 02 c0 00");
  decoder_t d(buffer);
  d.skip(3);
  std::string name;
  d.read_sized_u16([&name](decoder_t& block) { zt::dns::dname_decode(block, name); });
  EXPECT_EQ(name, "q.");
}

TEST(DnameSkip, ends_behind_the_names_own_bytes) {
  struct case_t {
    const char* what;
    bytes_t wire;
    std::uint64_t at;
    std::uint64_t end;  // 0: fails
  };
  // Skipping stops behind the first pointer, yet the chain it starts is still checked: 0 leads to
  // 2 and back to 0 in the loop, and 41 at offset 2 is no valid length byte.
  const case_t cases[] = {
      {"plain name", wire("01 'a' 00 ff"), 0, 3},
      {"labels and a pointer", wire("01 'z' 00 01 'y' c0 00 ff"), 3, 7},
      {"bare pointer", wire("01 'z' 00 c0 00 ff"), 3, 5},
      {"pointer loop", wire("c0 02 c0 00"), 0, 0},
      {"pointer to a bad label", wire("c0 02 41"), 0, 0},
      {"pointer past the end", wire("c0 07"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    decoder_t d = decoder_t::at(c.wire, c.at);
    if (c.end != 0) {
      zt::dns::dname_skip(d);
      EXPECT_EQ(d.position(), c.end);
    } else {
      EXPECT_TRUE(fails_bad_format([&] { zt::dns::dname_skip(d); }));
      EXPECT_EQ(d.position(), c.at);
    }
  }
}

TEST(DnameCompare, equality_order_and_subdomains) {
  using zt::dns::dname_equal;
  using zt::dns::dname_is_subdomain;
  const zt::dns::dname_less_t less;

  EXPECT_TRUE(dname_equal("aa.bb.cc", "AA.BB.CC."));
  EXPECT_FALSE(dname_equal("a.cc", "a.cc.x"));
  EXPECT_TRUE(dname_equal("", "."));
  EXPECT_FALSE(dname_equal("a.cc..", "a.cc"));
  // C4 and E4 differ by 0x20, just as an upper and lower case ASCII letter do, so folding that
  // ignored the ASCII range would make them equal.
  EXPECT_FALSE(dname_equal("\xC4.x", "\xE4.x")) << "bytes from 128 up are not folded";

  EXPECT_TRUE(less("a.cc", "a.cc.x"));
  EXPECT_FALSE(less("a.cc.x", "a.cc"));
  // Together with the next line this shows that neither spelling sorts before the other, so an
  // ordered container using this comparison treats them as one key.
  EXPECT_FALSE(less("A.CC.", "a.cc"));
  EXPECT_FALSE(less("a.cc", "A.CC."));
  EXPECT_TRUE(less("a", "\x80")) << "bytes compare unsigned";
  EXPECT_FALSE(less("Z", "a")) << "letters compare in lower case";

  struct case_t {
    const char* a;
    const char* b;
    bool below;
  };
  // A name is not below itself, and the match must begin at a label, so "xa.cc" is not below
  // "a.cc". Against the root, "a.cc" gives false but "a.cc.." gives true.
  const case_t cases[] = {
      {"x.a.cc", "a.cc.", true},  {"X.A.CC.", "a.cc", true}, {"a.cc", "a.cc", false},
      {"xa.cc", "a.cc", false},   {"cc", "x.cc", false},     {"a.cc", ".", false},
      {"a.cc..", ".", true},      {"a.cc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dname_is_subdomain(c.a, c.b), c.below) << c.a << " / " << c.b;
}

TEST(DnameStrings, character_strings) {
  bytes_t buffer(300, 0);
  encoder_t e(buffer);
  zt::dns::str_encode(e, std::string(255, 's'));
  // One length byte plus 255 bytes of text, the most a one-byte length can declare.
  EXPECT_EQ(e.position(), 256u);
  EXPECT_EQ(buffer[0], 255);
  encoder_t full(buffer);
  EXPECT_TRUE(fails_bad_format([&] { zt::dns::str_encode(full, std::string(256, 's')); }));
  EXPECT_EQ(full.position(), 0u);

  // Holds three strings: "abc", an empty one, and one that declares five bytes but has only two.
  const bytes_t w = wire("03 'abc' 00 05 'ab'");
  decoder_t d(w);
  // The old content must vanish on the first decode, and "abc" must do so on the decode of the
  // empty string.
  std::string text = "old";
  zt::dns::str_decode(d, text);
  EXPECT_EQ(text, "abc");
  zt::dns::str_decode(d, text);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(fails_bad_format([&] { zt::dns::str_decode(d, text); }));
}

}  // namespace
