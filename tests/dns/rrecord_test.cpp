/*
 * Checks whole resource records: their defaults, their wire form and the search through a list of
 * them. Decoding reads the owner name and fixed fields first, since type and class decide which
 * data object receives the block that follows. Encoding must refuse a negative TTL or an oversized
 * block, and enumeration must visit the matching records in list order until the visitor asks it
 * to stop.
 */
#include "dns/rrecord.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/rrdata_types.hpp"
#include "dns/wire.hpp"

namespace {

using namespace zt::dns;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

// Builds a record whose data object fits its type and class, so it can be encoded without further
// setup.
rrecord_t record(const std::string& name, rtype_t type, rclass_t rclass = CLASS_IN) {
  rrecord_t r;
  r.name = name;
  r.type = type;
  r.rclass = rclass;
  r.data = rrdata_t::make(rclass, type);
  return r;
}

TEST(Rrecord, defaults) {
  const question_t q;
  EXPECT_EQ(q.name, "");
  EXPECT_EQ(q.type, TYPE_A);
  EXPECT_EQ(q.rclass, CLASS_IN);
  const rrecord_t r;
  EXPECT_EQ(r.type, TYPE_A);
  EXPECT_EQ(r.rclass, CLASS_IN);
  EXPECT_EQ(r.ttl, 0);
  EXPECT_EQ(r.data, nullptr);
}

TEST(Rrecord, record_round_trip) {
  // After the 3-byte name come type 0x21 (SRV), class 1, the largest positive TTL and the length
  // 9: 6 bytes of numbers plus the 3-byte target.
  const bytes_t w = wire("01 'n' 00 00 21 00 01 7f ff ff ff 00 09 00 01 00 02 00 03 01 't' 00");
  decoder_t d(w);
  rrecord_t r;
  r.decode(d);
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(r.name, "n.");
  EXPECT_EQ(r.type, TYPE_SRV);
  EXPECT_EQ(r.ttl, 0x7FFFFFFF);
  const auto srv = std::dynamic_pointer_cast<srv_rrdata_t>(r.data);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->port, 3);
  bytes_t out(64, 0);
  encoder_t e(out);
  r.encode(e, nullptr);
  out.resize(out.size() - e.remaining());
  EXPECT_EQ(hex(out), hex(w));
  const rrecord_t copy = r;
  EXPECT_EQ(copy.data, r.data) << "copies share the data";
}

TEST(Rrecord, data_of_another_class_is_kept_unknown) {
  // Type 0x10 is TXT, but in class 3 the block is not split into strings, so the length byte 02
  // stays in the kept data.
  const bytes_t w = wire("01 'n' 00 00 10 00 03 00 00 00 00 00 03 02 'hi'");
  decoder_t d(w);
  rrecord_t r;
  r.decode(d);
  const auto unknown = std::dynamic_pointer_cast<unknown_rrdata_t>(r.data);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(hex(unknown->data), "02 68 69");
}

TEST(Rrecord, a_negative_ttl_is_refused_before_anything_is_written) {
  rrecord_t r = record("n", TYPE_A);
  r.ttl = -5;
  // The filler shows up any write: an encoder that put out the name before checking the TTL would
  // replace the first byte with the label length 01.
  bytes_t out(64, 0xEE);
  encoder_t e(out);
  EXPECT_TRUE(fails_bad_format([&] { r.encode(e, nullptr); }));
  EXPECT_EQ(out[0], 0xEE);
}

TEST(Rrecord, data_blocks_over_64_kib_overflow) {
  rrecord_t r = record("n", static_cast<rtype_t>(99));
  // One byte more than the 16-bit length field can express. The output buffer is twice that size,
  // so lack of room cannot be the cause of the error.
  std::static_pointer_cast<unknown_rrdata_t>(r.data)->data.assign(0x10000, 0);
  bytes_t out(0x20000, 0);
  encoder_t e(out);
  EXPECT_THROW(r.encode(e, nullptr), std::overflow_error);
}

TEST(Rrecord, enumerate_by_type_class_and_name) {
  const std::vector<rrecord_t> records = {
      record("a.x", TYPE_A),      record("A.X.", TYPE_CNAME), record("b.x", TYPE_A),
      record("a.x", TYPE_SRV),    record("a.x", TYPE_A, static_cast<rclass_t>(3)),
  };
  struct case_t {
    const char* name;  // nullptr: any owner
    int type;
    int rclass;
    std::vector<int> visited;
  };
  // The value 255 matches any type or class. Names match without regard to case or a trailing dot,
  // so "a.x." finds entries 0, 1 and 3.
  const case_t cases[] = {
      {nullptr, 255, 255, {0, 1, 2, 3, 4}},
      {nullptr, 5, 1, {1}},
      {nullptr, 1, 1, {0, 2}},
      {nullptr, 1, 255, {0, 2, 4}},
      {"a.x.", 255, 1, {0, 1, 3}},
      {"A.x", 1, 255, {0, 4}},
      {"c.x", 255, 255, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.rclass) + " " + (c.name ? c.name : "*"));
    std::vector<int> visited;
    // Turns the visited record into its index by pointer arithmetic, which works only because the
    // visitor gets references into the vector and not copies.
    auto visit = [&](const rrecord_t& r, bool&) { visited.push_back(static_cast<int>(&r - records.data())); };
    if (c.name)
      rrecord_enumerate(records, c.name, static_cast<rtype_t>(c.type), static_cast<rclass_t>(c.rclass), visit);
    else
      rrecord_enumerate(records, static_cast<rtype_t>(c.type), static_cast<rclass_t>(c.rclass), visit);
    EXPECT_EQ(visited, c.visited);
  }
  int calls = 0;
  rrecord_enumerate(records, TYPE_ANY, CLASS_ANY, [&calls](const rrecord_t&, bool& stop) {
    ++calls;
    stop = true;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
