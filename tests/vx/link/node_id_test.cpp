/*
 * Fixes the node id's text form, byte form, ordering and derivation from an RSA key or a
 * certificate. The derivation tests build the hashed bytes by hand, run them through libstdc++'s
 * own byte hash and expect the low 32 bits as the id, so they need that library to link. The
 * project's hash_bytes is compared with the same function directly, which ties the two halves
 * together. Ids are exchanged between nodes, so a change that breaks an expected value here
 * changes the identity of existing keys.
 */
#include "vx/link/node_id.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace std {
// libstdc++'s own byte hash, which the id derivation has to match bit for bit.
size_t _Hash_bytes(const void* ptr, size_t len, size_t seed);
}  // namespace std

namespace vx::link {
namespace {

using test::bytes;

// Returns the text of a decoding error, or "no error" when the call succeeds. Only bad_node_id_t
// is caught, so an exception of another type escapes and fails the test.
std::string decode_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const node_id_t::bad_node_id_t& e) {
    return e.what();
  }
  return "no error";
}

TEST(node_id, text_form) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {0, "00000000"}, {1, "00000001"}, {0x2A, "0000002A"}, {0xFFFFFFFF, "FFFFFFFF"}, {0x1234ABCD, "1234ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Output is upper case and padded to eight digits, so 0x2A gives "0000002A"; parsing also
    // takes lower and mixed case.
    EXPECT_EQ(node_id_t(c.value).to_string(), c.text);
    EXPECT_EQ(node_id_t::parse(c.text), node_id_t(c.value));
    EXPECT_EQ(node_id_t::try_parse(c.text), node_id_t(c.value));
  }
  EXPECT_EQ(node_id_t::parse("0000002a").value(), 0x2Au);
  EXPECT_EQ(node_id_t::parse("deadBEEF").value(), 0xDEADBEEFu);
}

// Lengths in the messages are in bytes when the digits pair up and in characters when they do not:
// "2A" is reported as 1 and ten zeros as 5, but "12345" as 5 characters. An odd length is reported
// only if no bad character comes first, so "12345G7" fails on the G and "1234567" on its length of
// 7.
TEST(node_id, parse_errors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"2A", "Cannot decode node id: expected string of length 4 but got 1"},
      {"", "Cannot decode node id: expected string of length 4 but got 0"},
      {"0000000000", "Cannot decode node id: expected string of length 4 but got 5"},
      {"12345", "Cannot decode node id: invalid input string length: 5"},
      {"1234567", "Cannot decode node id: invalid input string length: 7"},
      {"1234567G", "Cannot decode node id: non-hex input"},
      {"G", "Cannot decode node id: non-hex input"},
      {"0G", "Cannot decode node id: non-hex input"},
      {" 0000002A", "Cannot decode node id: non-hex input"},
      {"0x00002A", "Cannot decode node id: non-hex input"},
      // The first problem from the left decides.
      {"G2345", "Cannot decode node id: non-hex input"},
      {"1234G", "Cannot decode node id: non-hex input"},
      {"12345G7", "Cannot decode node id: non-hex input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error([&] { node_id_t::parse(c.text); }), c.error);
    // try_parse must refuse exactly what parse throws on, but with an empty result.
    EXPECT_FALSE(node_id_t::try_parse(c.text));
  }
}

TEST(node_id, byte_form) {
  // The most significant byte comes first: 0, 0, 1, 0 is 0x100, not 0x10000.
  EXPECT_EQ(node_id_t::from_bytes(bytes({0, 0, 1, 0})).value(), 0x100u);
  EXPECT_EQ(node_id_t::from_bytes(bytes({0xDE, 0xAD, 0xBE, 0xEF})).value(), 0xDEADBEEFu);
  EXPECT_EQ(node_id_t(0x01020304).to_bytes(), bytes({1, 2, 3, 4}));
  // Bytes above 0x7F are negative where char is signed; a missing conversion to unsigned would
  // spoil this round trip.
  EXPECT_EQ(node_id_t::from_bytes(node_id_t(0xFFFFFFFE).to_bytes()).value(), 0xFFFFFFFEu);
  // Every size but 4 is an error, including longer input, which is not cut down to its first four
  // bytes.
  for (const std::size_t size : {0u, 3u, 5u, 8u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(decode_error([&] { node_id_t::from_bytes(std::string(size, '\1')); }),
              "Cannot decode node id: expected string of length 4 but got " + std::to_string(size));
    EXPECT_FALSE(node_id_t::try_from_bytes(std::string(size, '\1')));
  }
  EXPECT_EQ(node_id_t::try_from_bytes(bytes({0, 0, 0, 7})), node_id_t(7));
}

TEST(node_id, value_semantics) {
  EXPECT_EQ(node_id_t().value(), 0u);
  // Zero is the default value and the one id that tests as false.
  EXPECT_FALSE(node_id_t());
  EXPECT_TRUE(node_id_t(1));
  EXPECT_LT(node_id_t(1), node_id_t(0xFFFFFFFF));  // unsigned order
  // These two are neighbours as unsigned numbers; a signed comparison would put 0x80000000 first.
  EXPECT_LT(node_id_t(0x7FFFFFFF), node_id_t(0x80000000));
  EXPECT_NE(node_id_t(1), node_id_t(2));
}

// The lengths are chosen for how the hash eats its input, eight bytes at a time: 0 has no block, 1
// and 3 only a tail, 8 one full block with no tail, and 17 two blocks and one byte over.
TEST(node_id, byte_hash_vectors) {
  const struct {
    std::string input;
    std::uint64_t hash;
  } cases[] = {
      {"abc", 0x32D82BF8ED3DBA39ull},
      {"", 0x553E93901E462A6Eull},
      {"a", 0x454DDEE488C1ED6Bull},
      {"12345678", 0x8C5B90A33A04DCA5ull},
      {"123456789abcdef0x", 0xBAA4812F03E1AC1Eull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hash_bytes(c.input.data(), c.input.size()), c.hash);
  }
}

TEST(node_id, byte_hash_is_libstdcxx_hash_bytes) {
  // A fixed seed makes a failure repeatable. Sizes 0 to 299 cover each possible tail length many
  // times over.
  std::mt19937 random(12345);
  for (std::size_t size = 0; size < 300; ++size) {
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random());
    ASSERT_EQ(hash_bytes(input.data(), input.size()), std::_Hash_bytes(input.data(), input.size(), 0xc70f6907u))
        << "size " << size;
  }
}

struct rsa_free_t {
  void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using rsa_ptr = std::unique_ptr<RSA, rsa_free_t>;

// BN_hex2bn allocates the numbers because the pointers start as null. RSA_set0_key then takes
// ownership of both, so they must not be freed here; the missing private exponent leaves a public
// key.
rsa_ptr rsa_from_hex(const char* e_hex, const char* n_hex) {
  BIGNUM* e = nullptr;
  BIGNUM* n = nullptr;
  BN_hex2bn(&e, e_hex);
  BN_hex2bn(&n, n_hex);
  rsa_ptr rsa(RSA_new());
  RSA_set0_key(rsa.get(), n, e, nullptr);
  return rsa;
}

TEST(node_id, rsa_identity_is_pinned) {
  // A fixed 2048-bit public key; its id must never change between builds.
  const rsa_ptr rsa = rsa_from_hex(
      "010001",
      "9E5E4B84BAFDBE5FB2D487D8B82B5FF32E8FE40B3B5338865971B4EBC4E03C44"
      "591E6C80EC459C81328AAFBCBF50A313F0A7B2EB4ED785FBEBE50D01A4AADB53"
      "ACA4210CF45E8A66324AE4088BFF6EBA60848CD43300E9E06E023AF80E402669"
      "2B5348B055543CDC535747BB10B64EB047A3040284F7D0BCE18DF94E586A9605"
      "B50443B72CEEC6FDB393BFA53BFDE49ECFE9A02A8E7E8A58442D156779B2C6E3"
      "27712B78A0CC079F9A66947C5789CCCC31E40674B4669CBBF447E37FA89A22C5"
      "0D473684AA979B08FFA0558BF35EB42581CF5C54548B8603545F3E7F24BDBD72"
      "3B8489C6C678B09550671F9614595EBF7865ABBBA7DA8ACBB31F26315B350F37");
  EXPECT_EQ(node_id_t(rsa.get()).to_string(), "698303DE");
}

// EVP_PKEY_get1_RSA returns a reference of its own, so the key object can be freed while the RSA
// part lives on in the returned pointer.
rsa_ptr load_rsa(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  rsa_ptr rsa(EVP_PKEY_get1_RSA(key));
  EVP_PKEY_free(key);
  return rsa;
}

TEST(node_id, rsa_identity_hashes_e_then_n_and_nothing_else) {
  const rsa_ptr rsa = load_rsa(test::pki_file("rsa.key"));
  ASSERT_TRUE(rsa);
  const BIGNUM *n, *e;
  RSA_get0_key(rsa.get(), &n, &e, nullptr);
  std::string hashed(static_cast<std::size_t>(BN_num_bytes(e) + BN_num_bytes(n)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(hashed.data());
  // The inner call writes e at the start and returns its length, 3 for 65537, which is the offset
  // where n goes. No length or separator stands between them, giving 3 + 256 = 259 bytes.
  BN_bn2bin(n, out + BN_bn2bin(e, out));
  ASSERT_EQ(hashed.size(), 3u + 256u);
  EXPECT_EQ(hashed.substr(0, 3), bytes({1, 0, 1}));
  // The cast keeps the low half of the 64-bit hash: 0x32D82BF8ED3DBA39 would become 0xED3DBA39.
  const auto expected = static_cast<std::uint32_t>(std::_Hash_bytes(hashed.data(), hashed.size(), 0xc70f6907u));
  EXPECT_EQ(node_id_t(rsa.get()).value(), expected);

  // The same key in another file, another form, or loaded again: the same id.
  EXPECT_EQ(node_id_t(load_rsa(test::pki_file("rsa-pkcs8.key")).get()), node_id_t(rsa.get()));
  EXPECT_EQ(node_id_t(load_rsa(test::pki_file("rsa.key")).get()), node_id_t(rsa.get()));
  EXPECT_NE(node_id_t(load_rsa(test::pki_file("rsa-other.key")).get()), node_id_t(rsa.get()));
  // Only e and n count: a public-only copy gives the same id.
  rsa_ptr public_only(RSAPublicKey_dup(rsa.get()));
  // RSAPublicKey_dup copies no private parts, so a peer that sees just the public key computes the
  // same id as the owner.
  EXPECT_EQ(node_id_t(public_only.get()), node_id_t(rsa.get()));
}

TEST(node_id, certificate_identity_hashes_the_der) {
  // Parsing needs no engine: the id is taken from the encoding alone.
  for (const char* name : {"gost-node.crt", "gost-leaf.crt", "gost-ca.crt"}) {
    SCOPED_TRACE(name);
    BIO* bio = BIO_new_file(test::pki_file(name).c_str(), "r");
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certificate, nullptr);
    unsigned char* der = nullptr;
    // A null output pointer makes i2d_X509 allocate the buffer and return its length; the buffer
    // then has to be released with OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    const auto expected = static_cast<std::uint32_t>(std::_Hash_bytes(der, static_cast<std::size_t>(length), 0xc70f6907u));
    OPENSSL_free(der);
    EXPECT_EQ(node_id_t(certificate).value(), expected);
    EXPECT_EQ(node_id_t(certificate), node_id_t(certificate));
    X509_free(certificate);
  }
}

TEST(node_id, certificate_that_cannot_be_encoded) {
  // A certificate object without its required fields has no DER form.
  X509* empty = X509_new();
  // The constructor must report the failed encoding by throwing, since an id made from no bytes
  // would look like any other id.
  try {
    node_id_t id(empty);
    ADD_FAILURE() << "no error, id " << id.to_string();
  } catch (const boost::system::system_error& e) {
    // Error categories are compared by address, as each is a single object. The text must also
    // begin with the name of the failing OpenSSL call.
    EXPECT_EQ(&e.code().category(), &boost::asio::error::get_ssl_category());
    EXPECT_EQ(std::string(e.what()).rfind("i2d_X509: ", 0), 0u) << e.what();
  }
  X509_free(empty);
}

}  // namespace
}  // namespace vx::link
