/*
 * Checks the owning big number wrapper and its helpers: conversion to wire and hex forms,
 * arithmetic, copying, moving and error reporting. Values are built from machine words and read
 * back through OpenSSL, so each helper is compared with an independent result.
 */
#include "ssh/scoped_bn.hpp"

#include <string>

#include <openssl/bn.h>
#include <gtest/gtest.h>

using namespace std::string_literals;

namespace zt::ssh::util {
namespace {

scoped_bn_t number(unsigned long value) {
  scoped_bn_t n = bn_new();
  bn_set_word(n, value);
  return n;
}

// The wire form is a 4-byte big-endian length followed by the shortest big-endian magnitude. A
// zero byte goes in front when the top bit is set, so the number does not read as negative: 128
// becomes 00 80 with length 2, while 127 stays one byte. Zero has length 0 and no bytes. The hex
// form shows the same bytes without the length.
TEST(scoped_bn, mpi_forms) {
  struct case_t {
    unsigned long value;
    std::string mpi;
    const char* hex;
  } cases[] = {
      {0, "\x00\x00\x00\x00"s, ""},
      {127, "\x00\x00\x00\x01\x7f"s, "7F"},
      {128, "\x00\x00\x00\x02\x00\x80"s, "0080"},
      {255, "\x00\x00\x00\x02\x00\xff"s, "00FF"},
      {256, "\x00\x00\x00\x02\x01\x00"s, "0100"},
      {0x12345678, "\x00\x00\x00\x04\x12\x34\x56\x78"s, "12345678"},
  };
  for (const auto& c : cases) {
    const scoped_bn_t n = number(c.value);
    EXPECT_EQ(bn_to_mpi(n), c.mpi) << c.value;
    EXPECT_EQ(bn_to_hex(n), c.hex) << c.value;
  }
}

TEST(scoped_bn, append_mpi_keeps_what_was_there) {
  std::string out = "abc";
  bn_append_mpi(number(128), out);
  EXPECT_EQ(out, "abc\x00\x00\x00\x02\x00\x80"s);
  std::vector<unsigned char> bytes = {1, 2, 3};
  bn_append_mpi(number(127), bytes);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3, 0, 0, 0, 1, 0x7f}));
}

// The top bit is no sign here: 80 00 reads as 32768. Empty input overwrites the earlier value with
// zero.
TEST(scoped_bn, set_bytes_is_an_unsigned_magnitude) {
  scoped_bn_t n = bn_new();
  bn_set_bytes(n, "\x80\x00", 2);
  EXPECT_EQ(BN_get_word(n.get()), 0x8000u);
  bn_set_bytes(n, "", 0);
  EXPECT_TRUE(BN_is_zero(n.get()));
}

TEST(scoped_bn, rand_has_exact_bit_length_and_is_odd) {
  for (int bits : {8, 128, 1024}) {
    scoped_bn_t n = bn_new();
    bn_rand(n, bits);
    EXPECT_EQ(BN_num_bits(n.get()), bits);
    EXPECT_TRUE(BN_is_odd(n.get()));
  }
}

TEST(scoped_bn, mod_exp) {
  scoped_bn_t result = bn_new();
  bn_mod_exp(result, number(4), number(13), number(497));
  EXPECT_EQ(BN_get_word(result.get()), 445u);
}

// The source is changed after copying; a copy that shared its number would read 9.
TEST(scoped_bn, dup_and_copy_are_independent) {
  scoped_bn_t a = number(7);
  scoped_bn_t b = bn_dup(a);
  scoped_bn_t c = bn_dup(static_cast<const BIGNUM*>(a.get()));
  scoped_bn_t d = bn_new();
  bn_copy(d, a);
  bn_set_word(a, 9);
  EXPECT_EQ(BN_get_word(b.get()), 7u);
  EXPECT_EQ(BN_get_word(c.get()), 7u);
  EXPECT_EQ(BN_get_word(d.get()), 7u);
  EXPECT_NE(b.get(), a.get());
}

// A moved-from wrapper holds null, so the number has one owner and is freed once.
TEST(scoped_bn, move_transfers_ownership) {
  scoped_bn_t a = number(5);
  BIGNUM* raw = a.get();
  scoped_bn_t b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), raw);
  scoped_bn_t c = number(1);
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
}

TEST(scoped_bn, failures_name_the_openssl_call) {
  scoped_bn_t result = bn_new();
  try {
    // A zero modulus makes OpenSSL fail. The rfind call at position 0 tests that the message
    // starts with the call's name.
    bn_mod_exp(result, number(2), number(3), number(0));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("BN_mod_exp: ", 0), 0u) << e.what();
  }
  try {
    bn_rand(result, -5);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("BN_rand: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zt::ssh::util
