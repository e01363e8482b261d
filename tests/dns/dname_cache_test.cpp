#include "dns/dname_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/wire.hpp"

namespace {

using zt::dns::bytes_t;
using zt::dns::decoder_t;
using zt::dns::dname_cache_t;
using zt::dns::encoder_t;
using zt::dns::test::hex;
using zt::dns::test::wire;

// Names written one after the other from `start`, as a message writes them.
struct writer_t {
  bytes_t buffer = bytes_t(0x10000, 0);
  encoder_t e;
  dname_cache_t cache;

  explicit writer_t(std::uint64_t start) : e(buffer, start) {}

  bytes_t put(const std::string& name, bool compress = true) {
    const std::uint64_t at = e.position();
    zt::dns::dname_encode(e, name, compress ? &cache : nullptr);
    return bytes_t(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(e.position()));
  }

  std::string read(std::uint64_t at) const {
    decoder_t d = decoder_t::at(buffer, at);
    std::string name;
    zt::dns::dname_decode(d, name);
    return name;
  }
};

TEST(DnameCache, a_name_enters_itself_and_its_suffixes) {
  writer_t w(12);
  EXPECT_EQ(hex(w.put("aa.bb.cc")), hex(wire("02 'aa' 02 'bb' 02 'cc' 00")));
  ASSERT_EQ(w.cache.size(), 3u);
  struct case_t {
    const char* name;
    std::uint64_t offset;
  };
  for (const auto& c : {case_t{"aa.bb.cc.", 12}, case_t{"bb.cc.", 15}, case_t{"cc.", 18}}) {
    const auto* entry = w.cache.find(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->offset, c.offset);
    EXPECT_EQ(entry->depth, 0u);
  }
}

TEST(DnameCache, later_names_point_at_the_longest_known_suffix) {
  writer_t w(12);
  w.put("aa.bb.cc");
  EXPECT_EQ(hex(w.put("dd.BB.cc")), hex(wire("02 'dd' c0 0f")));
  const auto* entry = w.cache.find("dd.bb.cc");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->depth, 1u);
  EXPECT_EQ(w.read(entry->offset), "dd.bb.cc.") << "the earlier spelling of the suffix wins";
  EXPECT_EQ(hex(w.put("aa.bb.cc")), hex(wire("c0 0c")));
  EXPECT_EQ(hex(w.put("AA.BB.CC.")), hex(wire("c0 0c")));
  EXPECT_EQ(hex(w.put("x.y")), hex(wire("01 'x' 01 'y' 00")));
}

TEST(DnameCache, without_a_table_every_name_is_written_in_full) {
  writer_t w(12);
  w.put("aa.bb.cc");
  EXPECT_EQ(hex(w.put("aa.bb.cc", false)), hex(wire("02 'aa' 02 'bb' 02 'cc' 00")));
  EXPECT_EQ(hex(w.put("aa.bb.cc")), hex(wire("c0 0c")));
}

TEST(DnameCache, an_entry_already_present_is_kept) {
  writer_t w(0);
  w.put("aa.bb");
  w.put("aa.bb", false);
  EXPECT_EQ(w.cache.find("aa.bb")->offset, 0u);
}

// Each name adds one label in front of the one before it, so each is one
// pointer deeper; names that would need a tenth hop are not entered, and every
// written name stays readable.
TEST(DnameCache, no_entry_needs_more_than_nine_hops) {
  writer_t w(0);
  std::string name = "base";
  std::vector<std::uint64_t> starts;
  for (int i = 0; i < 14; ++i) {
    name = "n" + std::to_string(i) + "." + name;
    starts.push_back(w.e.position());
    w.put(name);
  }
  std::string expected = "base.";
  for (int i = 0; i < 14; ++i) {
    expected = "n" + std::to_string(i) + "." + expected;
    EXPECT_EQ(w.read(starts[static_cast<std::size_t>(i)]), expected);
  }
  for (int i = 0; i < 14; ++i) {
    std::string text = "base";
    for (int j = 0; j <= i; ++j) text = "n" + std::to_string(j) + "." + text;
    const auto* entry = w.cache.find(text);
    if (i <= 9) {
      ASSERT_NE(entry, nullptr) << i;
      EXPECT_EQ(entry->depth, static_cast<std::uint64_t>(i));
    } else if (i == 10) {
      EXPECT_EQ(entry, nullptr) << "its depth would be 10";
    }
  }
}

// A pointer holds 14 bits: a name at 0x4000 or later is never entered, so no
// later name can point at whatever stands at its offset masked to 14 bits.
TEST(DnameCache, names_past_the_pointer_range_are_not_entered) {
  writer_t w(0x3FFD);
  w.put("ab.cd");  // labels at 0x3FFD and 0x4000
  EXPECT_NE(w.cache.find("ab.cd"), nullptr);
  EXPECT_EQ(w.cache.find("cd"), nullptr);
  EXPECT_EQ(hex(w.put("cd")), hex(wire("02 'cd' 00")));
  EXPECT_EQ(hex(w.put("ab.cd")), hex(wire("ff fd")));

  writer_t far(0x4000);
  far.put("zz.yy");
  EXPECT_EQ(far.cache.size(), 0u);
  EXPECT_EQ(hex(far.put("zz.yy")), hex(wire("02 'zz' 02 'yy' 00")));
}

TEST(DnameCache, clear_forgets_every_name) {
  writer_t w(0);
  w.put("aa.bb");
  w.cache.clear();
  EXPECT_EQ(w.cache.find("aa.bb"), nullptr);
}

}  // namespace
