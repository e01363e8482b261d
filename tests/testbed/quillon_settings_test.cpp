// The stand-in Quillon's settings text and its region arithmetic.

#include "quillon/settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/scan_engine.hpp"

namespace {

using namespace vx::testbed;

TEST(QuillonSettings, the_text_sets_every_key_and_names_the_bad_line) {
  quillon_settings_t settings;
  // Key and value may be parted by a blank, by "=" or by "=" with blanks around it; comment lines
  // and empty lines set nothing.
  apply_settings_text(settings,
                      "# a comment\n"
                      "socket /tmp/ql.sock\n"
                      "\n"
                      "marker = EVIL:\n"
                      "cure update\n"
                      "read = callbacks\n"
                      "fault-chunk 512\n"
                      "read-chunk=100\n"
                      "fault unexpected-tag\n"
                      "progress true\n"
                      "hold-copy true\n"
                      "stall-reading true\n");
  EXPECT_EQ(settings.socket_path, "/tmp/ql.sock");
  EXPECT_EQ(settings.marker, "EVIL:");
  EXPECT_EQ(settings.cure, quillon_cure_t::update);
  EXPECT_EQ(settings.read, quillon_read_t::callbacks);
  EXPECT_EQ(settings.fault_chunk, 512u);
  EXPECT_EQ(settings.read_chunk, 100u);
  EXPECT_EQ(settings.fault, quillon_fault_t::unexpected_tag);
  EXPECT_TRUE(settings.progress);
  EXPECT_TRUE(settings.hold_copy);
  EXPECT_TRUE(settings.stall_reading);

  struct case_t {
    std::string text;
    std::string error;
  };
  const std::vector<case_t> cases{
      {"colour blue\n", "line 1: unknown setting colour"},
      {"\ncure burn\n", "line 2: cure: unknown cure burn"},
      {"fault-chunk 0\n", "line 1: fault-chunk: not a number from 1 to 4294967296: 0"},
      {"read-chunk -3\n", "line 1: read-chunk: not a number from 1 to 16777216: -3"},
      {"progress yes\n", "line 1: progress: true or false, not yes"},
      {"hold-copy 1\n", "line 1: hold-copy: true or false, not 1"},
      {"stall-reading on\n", "line 1: stall-reading: true or false, not on"},
      {"read disk\n", "line 1: read: regions or callbacks, not disk"},
  };
  for (const auto& c : cases) {
    try {
      apply_settings_text(settings, c.text);
      // Reached only if the text was accepted, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(QuillonSettings, names_round_trip) {
  // The result is dereferenced unchecked, so each listed name has to be one that the lookup knows.
  for (const auto& name : quillon_fault_names()) EXPECT_EQ(name_of(*quillon_fault_from_name(name)), name);
  for (const auto& name : quillon_cure_names()) EXPECT_EQ(name_of(*quillon_cure_from_name(name)), name);
  EXPECT_FALSE(quillon_fault_from_name("nothing"));
}

// Writes each region as offset+size with a blank after it, the last one included; hence the
// trailing blanks in the expected texts.
std::string text(const std::vector<zt::Region>& regions) {
  std::string out;
  for (const auto& r : regions) out += std::to_string(r.offset()) + "+" + std::to_string(r.size()) + " ";
  return out;
}

zt::Region region(std::uint64_t offset, std::uint64_t size) {
  zt::Region r;
  r.set_offset(offset);
  r.set_size(size);
  return r;
}

TEST(QuillonSettings, missing_regions_are_the_gaps_up_to_the_limit) {
  struct case_t {
    std::uint64_t size;
    std::vector<zt::Region> present;
    std::uint64_t limit;
    std::string expected;
  };
  // The present regions may come unsorted, overlap or reach past the end: 6+2 and 1+2 in 10 bytes
  // leave 0+1, 3+3 and 8+2. The limit counts missing bytes, not offsets: with 2+3 present and a
  // limit of 3, the gap 0+2 uses two and 5+5 is cut to 5+1. The last case takes the largest 64-bit
  // size, where any further addition would wrap.
  const std::vector<case_t> cases{
      {0, {}, 100, ""},
      {10, {}, 100, "0+10 "},
      {10, {}, 4, "0+4 "},
      {10, {region(0, 10)}, 100, ""},
      {10, {region(2, 3)}, 100, "0+2 5+5 "},
      {10, {region(6, 2), region(1, 2)}, 100, "0+1 3+3 8+2 "},
      {10, {region(0, 4), region(2, 4)}, 100, "6+4 "},
      {10, {region(8, 100)}, 100, "0+8 "},
      {10, {region(20, 5)}, 100, "0+10 "},
      {10, {region(2, 3)}, 3, "0+2 5+1 "},
      {~0ull, {region(0, ~0ull)}, 100, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(missing_regions(c.size, c.present, c.limit)), c.expected);
}

}  // namespace
