/*
 * Checks whole messages: their exact bytes, how they are cut to the room given, and which input is
 * refused. Messages go through the local `encode`, whose trimmed result is compared as hex, read
 * through `count` and `tc`, or decoded again. Reading the raw header keeps the checks on counts
 * and truncation independent of the decoder. Lack of room shortens a message and sets TC, whereas
 * an entry that cannot be encoded fails it as a whole. Names come back from decoding with a final
 * dot, even if they were set without one.
 */
#include "dns/message.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dns/dname_cache.hpp"
#include "dns/rrdata_types.hpp"
#include "dns/wire.hpp"

namespace {

using namespace zt::dns;
using zt::dns::test::decode;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

// The TTL is signed so that a test can pass a negative one. The class is left at the default of
// `rrecord_t`.
rrecord_t a_record(const std::string& name, const char* address, std::int32_t ttl = 60) {
  auto data = std::make_shared<a_rrdata_t>();
  data->address = boost::asio::ip::make_address_v4(address);
  rrecord_t r;
  r.name = name;
  r.type = TYPE_A;
  r.ttl = ttl;
  r.data = data;
  return r;
}

// `room` is a hard limit, since the encoder cannot grow the buffer; the result is cut to the bytes
// written. Names are compressed when a cache is passed.
bytes_t encode(const message_t& m, std::size_t room, dname_cache_t* cache = nullptr) {
  bytes_t buffer(room, 0);
  encoder_t e(buffer);
  m.encode(e, cache);
  buffer.resize(buffer.size() - e.remaining());
  return buffer;
}

// The four 16-bit counts start at byte 4: section 0 (questions) is in bytes 4 and 5, section 3
// (additionals) in 10 and 11.
std::uint16_t count(const bytes_t& wire, int section) {
  return static_cast<std::uint16_t>(wire[4 + 2 * section] << 8 | wire[5 + 2 * section]);
}

bool tc(const bytes_t& wire) { return (wire[2] & 0x02) != 0; }

TEST(Message, srv_query_vector) {
  message_t m;
  m.id = 0x1234;
  m.flags = flag_rd;
  m.questions.push_back({"aa.bb.", TYPE_SRV, CLASS_IN});
  EXPECT_EQ(hex(encode(m, 512)), "12 34 01 00 00 01 00 00 00 00 00 00 02 61 61 02 62 62 00 00 21 00 01");
}

TEST(Message, header_fields_round_trip) {
  message_t m;
  m.id = 0xBEEF;
  m.qr = 1;
  m.opcode = 5;
  m.flags = flag_aa | flag_ra | flag_cd;
  m.rcode = ERR_REFUSED;
  const bytes_t w = encode(m, 12);
  // The flag bytes add up as ac = 80 (qr) + 28 (opcode 5 << 3) + 04 (AA), and 95 = 80 (RA) + 10
  // (CD) + 5 (REFUSED).
  EXPECT_EQ(hex(w), "be ef ac 95 00 00 00 00 00 00 00 00");
  const message_t back = decode(w);
  EXPECT_EQ(back.id, 0xBEEF);
  EXPECT_EQ(back.qr, 1);
  EXPECT_EQ(back.opcode, 5);
  EXPECT_EQ(back.flags, flag_aa | flag_ra | flag_cd);
  EXPECT_EQ(back.rcode, ERR_REFUSED);
  EXPECT_EQ(back.edns, nullptr);
}

// Three answers, an authority, an additional and EDNS; the room decides
// where the message is cut.
TEST(Message, what_does_not_fit_is_left_out_and_flagged) {
  message_t m;
  m.id = 1;
  m.questions.push_back({"q.x", TYPE_A, CLASS_IN});                 // 5 + 4 bytes
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})     // 19 bytes each
    m.answers.push_back(a_record("a.x", a));
  m.authorities.push_back(a_record("b.x", "10.0.0.4"));
  m.additionals.push_back(a_record("c.x", "10.0.0.5"));
  m.edns = std::make_shared<edns::record_t>();                      // 11 bytes
  // 12 bytes of header, 9 of question, five A records and the OPT record make 127. The sum holds
  // because `encode` gets no cache here: compression would shorten the names.
  const std::size_t whole = 12 + 9 + 5 * 19 + 11;

  struct case_t {
    std::size_t room;
    int counts[4];
    bool truncated;
  };
  // In the third case 18 bytes are left where the third answer needs 19. The OPT record would fit
  // in them with its 11, but once an entry is left out nothing after it is written. With a room of
  // 126 just the OPT record is lost, so the additional count falls from 2 to 1.
  const case_t cases[] = {
      {whole, {1, 3, 1, 2}, false},
      {whole - 1, {1, 3, 1, 1}, true},       // everything but EDNS
      {12 + 9 + 2 * 19 + 18, {1, 2, 0, 0}, true},  // two answers of three
      {12 + 8, {0, 0, 0, 0}, true},          // not even the question
      {12, {0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const bytes_t w = encode(m, c.room);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(count(w, s), c.counts[s]) << "section " << s;
    EXPECT_EQ(tc(w), c.truncated);
    // A cut message must still decode, which it does only if the counts name the entries really
    // written.
    const message_t back = decode(w);
    EXPECT_EQ(back.answers.size(), static_cast<std::size_t>(c.counts[1]));
    EXPECT_EQ(back.edns != nullptr, c.counts[3] == 2);
  }
  bytes_t buffer(11, 0);
  encoder_t e(buffer);
  EXPECT_THROW(m.encode(e, nullptr), std::overflow_error) << "the header itself must fit";
}

TEST(Message, a_tc_flag_set_by_the_caller_stays) {
  message_t m;
  m.flags = flag_tc;
  // Nothing is left out of this empty message, so the bit can come from the caller's flags alone.
  EXPECT_TRUE(tc(encode(m, 12)));
}

TEST(Message, unencodable_entries_fail_the_whole_encoding) {
  struct case_t {
    const char* what;
    rrecord_t record;
  };
  rrecord_t negative = a_record("a.x", "10.0.0.1", -1);
  rrecord_t bad_name = a_record("a..x", "10.0.0.1");
  for (const auto& c : {case_t{"negative TTL", negative}, case_t{"empty label", bad_name}}) {
    SCOPED_TRACE(c.what);
    message_t m;
    // The good record in front shows that the entries before the bad one are not sent as a
    // shortened message.
    m.answers.push_back(a_record("ok.x", "10.0.0.9"));
    m.answers.push_back(c.record);
    // The 0xEE filling tells an untouched header from one written as zeros.
    bytes_t buffer(512, 0xEE);
    encoder_t e(buffer);
    EXPECT_TRUE(fails_bad_format([&] { m.encode(e, nullptr); }));
    EXPECT_EQ(e.position(), 0u);
    EXPECT_EQ(buffer[0], 0xEE) << "no header is written";
  }
}

TEST(Message, extended_rcode_travels_in_edns) {
  message_t m;
  m.rcode = static_cast<rcode_t>(0x123);
  m.edns = std::make_shared<edns::record_t>();
  const bytes_t with = encode(m, 512);
  // 0x123 is split: the low four bits, 3, go into the header, and the remaining 0x12 into the OPT
  // record.
  EXPECT_EQ(with[3] & 0x0F, 3);
  // The hex text takes three characters per byte, so this skips the 12 bytes of header.
  EXPECT_EQ(hex(with).substr(12 * 3), "00 00 29 10 00 12 00 00 00 00 00");
  EXPECT_EQ(decode(with).rcode, 0x123);
  m.edns.reset();
  const bytes_t without = encode(m, 512);
  EXPECT_EQ(without[3] & 0x0F, 3);
  EXPECT_EQ(decode(without).rcode, 3) << "the upper bits are lost";

  // The 01 after the payload size holds the upper code bits, not the version, which is the 00
  // behind it: 0x01 << 4 with a header code of 0 gives 16.
  const message_t bad_version = decode(wire("00 00 81 80 00 00 00 00 00 00 00 01 00 00 29 10 00 01 00 00 00 00 00"));
  EXPECT_EQ(bad_version.rcode, ERR_EX_BAD_VER_OR_SIG);
}

TEST(Message, decode_failures) {
  // Header of one record in the named section.
  const char* opt = "00 00 29 10 00 00 00 00 00 00 00";
  // A complete A record for `a.` with a TTL of 60 and the address 10.0.0.1.
  const std::string a = "01 'a' 00 00 01 00 01 00 00 00 3c 00 04 0a 00 00 01";
  struct case_t {
    const char* what;
    std::string wire;
  };
  // Each row breaks one rule in an otherwise regular message. In the last one, for instance, the
  // record's data block is 4 bytes long, all taken by the option's code and length, while that
  // length claims 9 more. In "data block past the end" the length says 5 and 4 bytes follow.
  const case_t cases[] = {
      {"OPT in the answer section", std::string("00 00 81 80 00 00 00 01 00 00 00 00 ") + opt},
      {"OPT in the authority section", std::string("00 00 81 80 00 00 00 00 00 01 00 00 ") + opt},
      {"two OPT records", std::string("00 00 81 80 00 00 00 00 00 00 00 02 ") + opt + " " + opt},
      {"OPT named x.", "00 00 81 80 00 00 00 00 00 00 00 01 01 'x' 00 00 29 10 00 00 00 00 00 00 00"},
      {"OPT version 1", "00 00 81 80 00 00 00 00 00 00 00 01 00 00 29 10 00 00 01 00 00 00 00"},
      {"question of type 41", "00 00 01 00 00 01 00 00 00 00 00 00 01 'a' 00 00 29 00 01"},
      {"TTL with the top bit", "00 00 81 80 00 00 00 01 00 00 00 00 01 'a' 00 00 01 00 01 80 00 00 00 00 04 0a 00 00 01"},
      {"short header", "00 00 81 80 00 00 00 00 00 00 00"},
      {"fewer records than counted", "00 00 81 80 00 00 00 02 00 00 00 00 " + a},
      {"data block past the end", "00 00 81 80 00 00 00 01 00 00 00 00 01 'a' 00 00 01 00 01 00 00 00 3c 00 05 0a 00 00 01"},
      {"DNSKEY protocol 2", "00 00 81 80 00 00 00 01 00 00 00 00 00 00 30 00 01 00 00 00 00 00 04 01 01 02 08"},
      {"option past its block", "00 00 81 80 00 00 00 00 00 00 00 01 00 00 29 10 00 00 00 00 00 00 04 00 01 00 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(fails_bad_format([&] { decode(wire(c.wire)); }));
  }
}

// A 12-byte reply that claims 65,535 entries in every section reserves room
// for none: the counts are bounded by what the remaining bytes can hold.
TEST(Message, counts_do_not_reserve_more_than_the_bytes_can_hold) {
  message_t m;
  const bytes_t lies = wire("00 00 81 80 ff ff ff ff ff ff ff ff");
  decoder_t d(lies);
  EXPECT_TRUE(fails_bad_format([&] { m.decode(d); }));
  // Decodes through a `decoder_t` instead of the helper, so that the message can be inspected
  // after the exception.
  EXPECT_EQ(m.questions.capacity(), 0u);

  // One record of 17 bytes follows the header. A record takes at least 11 (root name, type, class,
  // TTL, length), so there is never room for a second, whatever the count claims.
  bytes_t one_answer = wire("00 00 81 80 00 00 ff ff ff ff ff ff 01 'a' 00 00 01 00 01 00 00 00 3c 00 04 0a 00 00 01");
  message_t n;
  decoder_t e(one_answer);
  EXPECT_TRUE(fails_bad_format([&] { n.decode(e); }));
  // The answer read before the failure stays in the message.
  EXPECT_EQ(n.answers.size(), 1u);
  EXPECT_LE(n.answers.capacity(), 2u);
}

TEST(Message, opt_in_the_middle_of_the_additionals) {
  message_t m;
  m.additionals = {a_record("a.x", "10.0.0.1"), a_record("b.x", "10.0.0.2")};
  m.edns = std::make_shared<edns::record_t>();
  bytes_t w = encode(m, 512);
  // Move the OPT record (the last 11 bytes) between the two A records.
  const bytes_t opt(w.end() - 11, w.end());
  w.resize(w.size() - 11);
  // Both A records take 19 bytes, so half of what follows the header is the boundary: 12 + 38 / 2
  // = 31. The additional count of 3 stays right, as the record is only moved.
  const std::size_t second = 12 + (w.size() - 12) / 2;
  w.insert(w.begin() + static_cast<long>(second), opt.begin(), opt.end());
  const message_t back = decode(w);
  ASSERT_NE(back.edns, nullptr);
  ASSERT_EQ(back.additionals.size(), 2u);
  EXPECT_EQ(back.additionals[0].name, "a.x.");
  EXPECT_EQ(back.additionals[1].name, "b.x.");
}

TEST(Message, trailing_bytes_are_not_looked_at) {
  const message_t m = decode(wire("00 07 81 80 00 00 00 00 00 00 00 00 ff ff ff"));
  EXPECT_EQ(m.id, 7);
}

// Each section and the EDNS pointer are filled first, while the wire holds a single answer;
// sections the input leaves empty must be cleared as well, not just overwritten.
TEST(Message, decoding_replaces_everything_the_message_held) {
  message_t m;
  m.questions.push_back({"old.x", TYPE_A, CLASS_IN});
  m.answers.push_back(a_record("old.x", "10.0.0.1"));
  m.authorities.push_back(a_record("old.x", "10.0.0.1"));
  m.additionals.push_back(a_record("old.x", "10.0.0.1"));
  m.edns = std::make_shared<edns::record_t>();
  const bytes_t w = wire("00 07 81 80 00 00 00 01 00 00 00 00 01 'n' 00 00 01 00 01 00 00 00 3c 00 04 0a 00 00 02");
  decoder_t d(w);
  m.decode(d);
  EXPECT_TRUE(m.questions.empty());
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name, "n.");
  EXPECT_TRUE(m.authorities.empty());
  EXPECT_TRUE(m.additionals.empty());
  EXPECT_EQ(m.edns, nullptr);
}

TEST(Message, compressed_encoding_decodes_to_the_same_names) {
  message_t m;
  m.questions.push_back({"_file._tcp.example.test", TYPE_SRV, CLASS_IN});
  auto srv = std::make_shared<srv_rrdata_t>();
  srv->port = 7001;
  srv->target = "node1.example.test";
  rrecord_t r;
  r.name = "_file._tcp.example.test";
  r.type = TYPE_SRV;
  r.data = srv;
  m.answers.push_back(r);
  m.additionals.push_back(a_record("node1.example.test", "10.0.0.1"));
  // Compression points back to offsets within the same message, so the cache serves this one
  // encoding; the plain one below runs without it.
  dname_cache_t cache;
  const bytes_t compressed = encode(m, 512, &cache);
  const bytes_t plain = encode(m, 512);
  EXPECT_LT(compressed.size(), plain.size());
  const message_t back = decode(compressed);
  EXPECT_EQ(back.answers[0].name, "_file._tcp.example.test.");
  // Decoding needs no cache: the pointers are followed within the bytes, for the target inside the
  // record data as for the record names.
  EXPECT_EQ(std::dynamic_pointer_cast<srv_rrdata_t>(back.answers[0].data)->target, "node1.example.test.");
  EXPECT_EQ(back.additionals[0].name, "node1.example.test.");
}

}  // namespace
