/*
 * Checks the record data types on their own, apart from the records that carry them: which type
 * the factory makes, what decoding stores and what encoding writes. Blocks are written as hex text
 * with quoted letters, decoded by decode_block and written back by encode_block, and the bytes are
 * compared as hex. Later tests cover blocks that must be refused, and the use of a name table,
 * where it matters at which offset of the message the data starts.
 */
#include "dns/rrdata.hpp"

#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "dns/dname_cache.hpp"
#include "dns/dnssec_rrdata.hpp"
#include "dns/rrdata_types.hpp"
#include "dns/wire.hpp"

namespace {

using namespace zt::dns;
using zt::dns::test::fails_bad_format;
using zt::dns::test::hex;
using zt::dns::test::wire;

// The data block of a record decoded on its own: the block is the whole
// message, so names in it cannot point elsewhere.
std::shared_ptr<rrdata_t> decode_block(rtype_t type, const bytes_t& block) {
  // The class is fixed to CLASS_IN, so a type without a registration in that class, such as 99,
  // comes back as unknown_rrdata_t.
  auto data = rrdata_t::make(CLASS_IN, type);
  decoder_t d(block);
  data->decode(d);
  return data;
}

// Encodes data behind whatever the buffer already holds and returns only the new bytes. The
// existing bytes stay in front because compression pointers count from the start of the message.
bytes_t encode_block(const rrdata_t& data, dname_cache_t* cache = nullptr, bytes_t buffer = {}) {
  const std::uint64_t start = buffer.size();
  // Room for the encoder to write into; 1024 bytes are ample for the small blocks used here. The
  // unused rest is left out of the result, which ends at the encoder's position.
  buffer.resize(start + 1024);
  encoder_t e(buffer, start);
  data.encode(e, cache);
  return bytes_t(buffer.begin() + static_cast<long>(start), buffer.begin() + static_cast<long>(e.position()));
}

// Type and class must both match: type 1 makes a_rrdata_t in class 1 but unknown_rrdata_t in class
// 3. Types with no registration, such as 41 and 99, also give an unknown object and not a null
// pointer.
TEST(Rrdata, make_picks_the_type_registered_for_the_exact_pair) {
  struct case_t {
    int type;
    int rclass;
    const std::type_info& made;
  };
  const case_t cases[] = {
      {1, 1, typeid(a_rrdata_t)},
      {2, 1, typeid(ns_rrdata_t)},
      {5, 1, typeid(cname_rrdata_t)},
      {6, 1, typeid(soa_rrdata_t)},
      {12, 1, typeid(ptr_rrdata_t)},
      {15, 1, typeid(mx_rrdata_t)},
      {16, 1, typeid(txt_rrdata_t)},
      {28, 1, typeid(aaaa_rrdata_t)},
      {33, 1, typeid(srv_rrdata_t)},
      {39, 1, typeid(dname_rrdata_t)},
      {43, 1, typeid(dnssec::ds_rrdata_t)},
      {46, 1, typeid(dnssec::rrsig_rrdata_t)},
      {48, 1, typeid(dnssec::dnskey_rrdata_t)},
      {1, 3, typeid(unknown_rrdata_t)},
      {16, 3, typeid(unknown_rrdata_t)},
      {99, 1, typeid(unknown_rrdata_t)},
      {41, 1, typeid(unknown_rrdata_t)},
  };
  for (const auto& c : cases) {
    const auto data = rrdata_t::make(static_cast<rclass_t>(c.rclass), static_cast<rtype_t>(c.type));
    ASSERT_NE(data, nullptr);
    // Compares the dynamic type exactly; a cast would also accept a class derived from the wanted
    // one.
    EXPECT_EQ(typeid(*data), c.made) << c.type << "/" << c.rclass;
  }
  const auto srv = std::dynamic_pointer_cast<srv_rrdata_t>(rrdata_t::make(CLASS_IN, TYPE_SRV));
  EXPECT_EQ(srv->priority, 0);
  EXPECT_EQ(srv->weight, 0);
  EXPECT_EQ(srv->port, 0);
  EXPECT_EQ(srv->target, "");
  EXPECT_NE(rrdata_t::make(CLASS_IN, TYPE_SRV), srv) << "a new object each time";
}

TEST(Rrdata, defaults) {
  EXPECT_EQ(a_rrdata_t().address.to_string(), "0.0.0.0");
  EXPECT_EQ(aaaa_rrdata_t().address.to_string(), "::");
  const dnssec::ds_rrdata_t ds;
  EXPECT_EQ(ds.algorithm, 1);
  EXPECT_EQ(ds.digest_type, 1);
  const dnssec::rrsig_rrdata_t rrsig;
  EXPECT_EQ(rrsig.type_covered, TYPE_A);
  EXPECT_EQ(rrsig.algorithm, 1);
  EXPECT_EQ(dnssec::dnskey_rrdata_t().algorithm, 1);
}

// Each type decodes its block and writes it back byte for byte.
TEST(Rrdata, every_type_round_trips) {
  struct case_t {
    rtype_t type;
    const char* block;
  };
  // Some rows are edge cases: "00" is the root name, an empty TXT block holds no strings, and an
  // empty block of type 99 is kept as no bytes. The third byte of the DNSKEY row has to be 03, the
  // only protocol value that is both accepted and written.
  const case_t cases[] = {
      {TYPE_A, "0a 00 00 01"},
      {TYPE_AAAA, "fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {TYPE_NS, "02 'ns' 01 'x' 00"},
      {TYPE_CNAME, "01 't' 00"},
      {TYPE_PTR, "00"},
      {TYPE_DNAME, "01 'd' 00"},
      {TYPE_MX, "00 05 04 'mail' 00"},
      {TYPE_SOA, "02 'ns' 00 02 'hm' 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05"},
      {TYPE_TXT, "03 'abc' 00 02 'de'"},
      {TYPE_TXT, ""},
      {TYPE_SRV, "00 0a 00 3c 1b 59 05 'node1' 00"},
      {TYPE_DS, "30 39 08 02 de ad be ef"},
      {TYPE_RRSIG, "00 21 08 03 00 00 0e 10 65 00 00 00 64 00 00 00 30 39 01 'e' 00 aa bb"},
      {TYPE_DNSKEY, "01 01 03 0d 01 02 03"},
      {static_cast<rtype_t>(99), "00 ff 10"},
      {static_cast<rtype_t>(99), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + c.block);
    const bytes_t block = wire(c.block);
    const auto data = decode_block(c.type, block);
    EXPECT_EQ(hex(encode_block(*data)), hex(block));
  }
}

TEST(Rrdata, decoded_fields) {
  // Numbers are big-endian: 1b 59 is 27 * 256 + 89 = 7001. The decoded name gets a trailing dot.
  const auto srv = std::dynamic_pointer_cast<srv_rrdata_t>(decode_block(TYPE_SRV, wire("00 0a 00 3c 1b 59 01 'n' 00")));
  EXPECT_EQ(srv->priority, 10);
  EXPECT_EQ(srv->weight, 60);
  EXPECT_EQ(srv->port, 7001);
  EXPECT_EQ(srv->target, "n.");
  const auto txt = std::dynamic_pointer_cast<txt_rrdata_t>(decode_block(TYPE_TXT, wire("03 'abc' 00")));
  // The lone length byte 00 is a string of its own, so the result has two entries, the second
  // empty.
  EXPECT_EQ(txt->strings, (std::vector<std::string>{"abc", ""}));
  EXPECT_TRUE(std::dynamic_pointer_cast<txt_rrdata_t>(decode_block(TYPE_TXT, {}))->strings.empty());
  const auto a = std::dynamic_pointer_cast<a_rrdata_t>(decode_block(TYPE_A, wire("0a 00 00 01 ff ff")));
  EXPECT_EQ(a->address.to_string(), "10.0.0.1") << "bytes after the address are ignored";
  const auto aaaa = std::dynamic_pointer_cast<aaaa_rrdata_t>(
      decode_block(TYPE_AAAA, wire("fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")));
  EXPECT_EQ(aaaa->address.to_string(), "fd00::1");
  EXPECT_EQ(aaaa->address.scope_id(), 0u);
}

TEST(Rrdata, rrecord_address_reads_a_and_aaaa_records_only) {
  const auto record = [](rtype_t type, const char* block) {
    rrecord_t r;
    r.type = type;
    r.data = decode_block(type, wire(block));
    return r;
  };
  EXPECT_EQ(rrecord_address(record(TYPE_A, "0a 00 00 01")), boost::asio::ip::make_address("10.0.0.1"));
  EXPECT_EQ(rrecord_address(record(TYPE_AAAA, "fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")),
            boost::asio::ip::make_address("fd00::1"));
  EXPECT_FALSE(rrecord_address(record(TYPE_CNAME, "01 't' 00")));
  // Takes a good A record and changes only its type, so the data object is still a_rrdata_t. The
  // function must check the object as well as the type field, and give no address when they
  // disagree.
  rrecord_t mismatched = record(TYPE_A, "0a 00 00 01");
  mismatched.type = TYPE_AAAA;
  EXPECT_FALSE(rrecord_address(mismatched)) << "data of another type than the record's";
}

TEST(Rrdata, blocks_that_do_not_hold_their_fields_fail) {
  struct case_t {
    rtype_t type;
    const char* block;
  };
  // Most rows simply end too early. The others are a label that claims 5 bytes but has 2, a DNSKEY
  // with protocol 2 instead of 3, and a CNAME whose pointer c0 00 leads back to itself and would
  // loop without a check.
  const case_t cases[] = {
      {TYPE_A, "0a 00 01"},
      {TYPE_AAAA, "fd 00"},
      {TYPE_SRV, "00 0a 00 3c 1b"},
      {TYPE_SRV, "00 0a 00 3c 1b 59 05 'ab'"},
      {TYPE_MX, "00"},
      {TYPE_SOA, "00 00 00 00 00 01"},
      {TYPE_TXT, "05 'abc'"},
      {TYPE_DS, "30 39 08"},
      {TYPE_RRSIG, "00 21 08 03"},
      {TYPE_DNSKEY, "01 01 02 0d 01 02 03"},
      {TYPE_DNSKEY, "01 01"},
      {TYPE_CNAME, "c0 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + c.block);
    EXPECT_TRUE(fails_bad_format([&] { decode_block(c.type, wire(c.block)); }));
  }
}

// The protocol byte 02 makes decoding fail, yet algorithm 0d, which follows it, is already stored
// as 13. A caller that catches the error holds a partly filled object.
TEST(Rrdata, a_failed_dnskey_keeps_what_it_read) {
  auto key = std::make_shared<dnssec::dnskey_rrdata_t>();
  const bytes_t block = wire("01 01 02 0d ff");
  decoder_t d(block);
  EXPECT_TRUE(fails_bad_format([&] { key->decode(d); }));
  EXPECT_EQ(key->flags, 0x0101);
  EXPECT_EQ(key->algorithm, 13);
}

// The key object is given no protocol; the encoder supplies the 03. Flags 257 are 01 01 and the
// algorithm is 0f.
TEST(Rrdata, dnskey_always_writes_protocol_3) {
  dnssec::dnskey_rrdata_t key;
  key.flags = 257;
  key.algorithm = dnssec::ALGORITHM_ED25519;
  key.public_key = wire("aa");
  EXPECT_EQ(hex(encode_block(key)), "01 01 03 0f aa");
}

// A string is preceded by a single length byte, so 255 is the longest that fits. The valid "ok" in
// front shows that later strings are checked too.
TEST(Rrdata, txt_strings_of_256_bytes_cannot_be_written) {
  txt_rrdata_t txt;
  txt.strings = {"ok", std::string(256, 'x')};
  EXPECT_TRUE(fails_bad_format([&] { encode_block(txt); }));
}

// The table holds "aa.bb." at 0 (written before the record's data).
TEST(Rrdata, names_compress_except_dname_targets_and_rrsig_signers) {
  // Label "aa" sits at offset 0 and "bb" at offset 3, so a pointer to "aa.bb." is c0 00 and one to
  // "bb." is c0 03.
  const bytes_t prefix = wire("02 'aa' 02 'bb' 00");
  auto with_table = [&prefix](const rrdata_t& data) {
    dname_cache_t cache;
    bytes_t buffer = prefix;
    // The buffer is enlarged only while the table entry is made, then cut back to the 7 bytes of
    // the prefix so that the record's data starts right behind the name.
    buffer.resize(1024);
    decoder_t d(buffer);
    cache.put(d, 0);
    buffer.resize(prefix.size());
    return hex(encode_block(data, &cache, buffer));
  };
  srv_rrdata_t srv;
  srv.port = 1;
  srv.target = "aa.bb";
  EXPECT_EQ(with_table(srv), "00 00 00 00 00 01 c0 00");
  EXPECT_EQ(hex(encode_block(srv)), "00 00 00 00 00 01 02 61 61 02 62 62 00");
  cname_rrdata_t cname;
  cname.target = "x.bb";
  // Only the ending is in the table, so label "x" is written out and a pointer to "bb." at offset
  // 3 follows.
  EXPECT_EQ(with_table(cname), "01 78 c0 03");
  mx_rrdata_t mx;
  mx.exchange = "aa.bb.";
  EXPECT_EQ(with_table(mx), "00 00 c0 00");
  soa_rrdata_t soa;
  soa.mname = "aa.bb";
  soa.rname = "bb";
  EXPECT_EQ(with_table(soa).substr(0, 11), "c0 00 c0 03");
  dname_rrdata_t dname;
  dname.target = "aa.bb";
  EXPECT_EQ(with_table(dname), "02 61 61 02 62 62 00");
  dnssec::rrsig_rrdata_t rrsig;
  rrsig.signer = "aa.bb";
  // Skips the 18 fixed bytes before the signer (2 + 1 + 1 + 4 + 4 + 4 + 2), each taking three
  // characters in the hex text.
  EXPECT_EQ(with_table(rrsig).substr(18 * 3), "02 61 61 02 62 62 00");
}

}  // namespace
