/*
 * Checks the writer for SSH wire data against exact bytes, then against the reader. Single fields
 * are compared with their encodings, big numbers with the standard's examples, and a message
 * resembling a key exchange packet goes through both classes. The last test separates the live
 * buffer from a copied string.
 */
#include "ssh/out_payload.hpp"

#include <string>

#include <gtest/gtest.h>

#include "ssh/in_payload.hpp"

using namespace std::string_literals;

namespace zt::ssh::util {
namespace {

TEST(out_payload, service_request_bytes) {
  out_payload_t payload;
  payload.put_byte(5);
  payload.put_string("ssh-userauth");
  // The length is four bytes, big-endian: 0x0c is 12, the size of the name. The s suffix keeps the
  // zero bytes, which would end a plain C string.
  EXPECT_EQ(payload.str(), "\x05\x00\x00\x00\x0c" "ssh-userauth"s);
}

TEST(out_payload, field_encodings) {
  // A plain function pointer is enough, as the lambdas capture nothing. One literal below is split
  // before its letter a, which would otherwise be read as another digit of the hex escape.
  struct case_t {
    void (*put)(out_payload_t&);
    std::string bytes;
  } cases[] = {
      {[](out_payload_t& p) { p.put_byte(0xff); }, "\xff"s},
      {[](out_payload_t& p) { p.put_bool(true); }, "\x01"s},
      {[](out_payload_t& p) { p.put_bool(false); }, "\x00"s},
      {[](out_payload_t& p) { p.put_uint32(0x699921d3u); }, "\x69\x99\x21\xd3"s},
      {[](out_payload_t& p) { p.put_uint32(0); }, "\x00\x00\x00\x00"s},
      {[](out_payload_t& p) { p.put_string(""); }, "\x00\x00\x00\x00"s},
      {[](out_payload_t& p) { p.put_string("testing"); }, "\x00\x00\x00\x07testing"s},
      {[](out_payload_t& p) { p.put_string("a\0b"s); }, "\x00\x00\x00\x03" "a\0b"s},
      {[](out_payload_t& p) { p.put_string("zlib,none"); }, "\x00\x00\x00\x09zlib,none"s},
      {[](out_payload_t& p) { p.put_raw("raw"s); }, "raw"s},
      {[](out_payload_t& p) { p.put_raw("xyz", 2); }, "xy"s},
  };
  for (const auto& c : cases) {
    out_payload_t payload;
    c.put(payload);
    EXPECT_EQ(payload.bytes(), c.bytes);
  }
}

TEST(out_payload, mpints_follow_rfc4251_examples) {
  // Zero has no bytes at all. 0x80 gets a zero byte in front because its top bit would mark a
  // negative number, while 0x7f needs none.
  struct case_t {
    unsigned long value;
    std::string bytes;
  } cases[] = {
      {0, "\x00\x00\x00\x00"s},
      {0x80, "\x00\x00\x00\x02\x00\x80"s},
      {0x7f, "\x00\x00\x00\x01\x7f"s},
      {0x9a378f9b2e332a7ul, "\x00\x00\x00\x08\x09\xa3\x78\xf9\xb2\xe3\x32\xa7"s},
  };
  for (const auto& c : cases) {
    scoped_bn_t n = bn_new();
    bn_set_word(n, c.value);
    out_payload_t payload;
    payload.put_mpint(n);
    EXPECT_EQ(payload.bytes(), c.bytes) << c.value;
  }
}

TEST(out_payload, round_trip_through_the_reader) {
  scoped_bn_t n = bn_new();
  bn_rand(n, 1024);
  out_payload_t out;
  out.put_byte(20);
  out.put_raw("0123456789abcdef"s);
  out.put_string("diffie-hellman-group14-sha1");
  out.put_bool(true);
  out.put_uint32(0);
  out.put_mpint(n);

  in_payload_t in(out.bytes());
  EXPECT_EQ(in.read_byte(), 20);
  // Raw bytes carry no length prefix, so the reader must know that there are 16 of them.
  in.skip(16);
  EXPECT_EQ(in.read_string(), "diffie-hellman-group14-sha1");
  EXPECT_TRUE(in.read_bool());
  EXPECT_EQ(in.read_uint32(), 0u);
  EXPECT_EQ(bn_to_mpi(in.read_mpint()), bn_to_mpi(n));
  EXPECT_TRUE(in.empty());
}

TEST(out_payload, bytes_are_shared_str_is_a_copy) {
  out_payload_t payload;
  payload.put_byte(1);
  std::string copy = payload.str();
  payload.put_byte(2);
  EXPECT_EQ(copy, "\x01"s);
  EXPECT_EQ(payload.bytes(), "\x01\x02"s);
}

}  // namespace
}  // namespace zt::ssh::util
