/*
 * Checks the RSA key a node makes for its links, the limits on keys that peers may prove, and the
 * fingerprint a key is shown by. The helpers build public keys of chosen sizes and sign and verify
 * through OpenSSL. acceptable_peer_key judges a bare RSA pointer, which stays owned by the test's
 * key object.
 */
#include "vx/link/link_key.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "support/test_pki.hpp"
#include "vx/link/handshake_test_util.hpp"  // tests/vx/link

namespace vx::link {
namespace {

// The pointer is borrowed from the key and is valid only while the key lives.
const RSA* rsa_of(const vx::pki::x509::private_key_t& key) { return EVP_PKEY_get0_RSA(key.get()); }

// A public key of the given sizes; its numbers are random, a signature check
// is not what is asked.
std::unique_ptr<RSA, void (*)(RSA*)> public_key(int modulus_bits, int exponent_bits, bool odd_exponent = true,
                                                bool negative_modulus = false) {
  std::unique_ptr<RSA, void (*)(RSA*)> rsa(RSA_new(), RSA_free);
  // Raw on purpose: RSA_set0_key below takes over both numbers, and they are then freed together
  // with the key.
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // BN_RAND_TOP_ONE sets the highest bit, so the modulus has exactly the length asked for. The
  // rows one bit beyond a limit depend on that.
  BN_rand(n, modulus_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  if (negative_modulus) BN_set_negative(n, 1);
  // A number of one bit is 1 and one of no bits is 0, so here the length serves as the value as
  // well.
  if (exponent_bits <= 1) {
    BN_set_word(e, static_cast<BN_ULONG>(exponent_bits));
  } else {
    BN_rand(e, exponent_bits, BN_RAND_TOP_ONE, odd_exponent ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY);
    // BN_RAND_BOTTOM_ANY may still give an odd number. Clearing bit 0 makes it even, and the
    // length stays the same because the top bit is untouched.
    if (!odd_exponent) BN_clear_bit(e, 0);
  }
  RSA_set0_key(rsa.get(), n, e, nullptr);
  return rsa;
}

std::string sign(vx::pki::x509::private_key_t& key, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Without a buffer this call only asks how large a signature can become. The second call writes
  // it and sets size to the real length, to which the string is then cut.
  EXPECT_EQ(EVP_DigestSign(context.get(), nullptr, &size, bytes, data.size()), 1);
  std::string signature(size, '\0');
  EXPECT_EQ(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                           data.size()),
            1);
  signature.resize(size);
  return signature;
}

bool verifies(vx::pki::x509::private_key_t& key, const std::string& data, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // Only 1 means a match. A wrong signature gives 0 and other errors may give a negative value, so
  // a plain test for non-zero would take those for success.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Two nodes' keys tell their links apart: each proves its own key, which no
// other node's signature passes for, and a peer accepts both.
TEST(link_key, every_node_makes_a_key_of_its_own) {
  const auto first = make_link_key();
  const auto second = make_link_key();
  EXPECT_NE(key_fingerprint(*first), key_fingerprint(*second));
  const std::string data = "session identifier";
  const std::string by_first = sign(*first, data);
  const std::string by_second = sign(*second, data);
  EXPECT_TRUE(verifies(*first, data, by_first));
  EXPECT_TRUE(verifies(*second, data, by_second));
  EXPECT_FALSE(verifies(*first, data, by_second));
  EXPECT_FALSE(verifies(*second, data, by_first));
  EXPECT_TRUE(acceptable_peer_key(rsa_of(*first)));
  EXPECT_TRUE(acceptable_peer_key(rsa_of(*second)));
}

TEST(link_key, a_peer_proves_keys_of_reasonable_sizes_only) {
  const struct {
    const char* what;
    int modulus_bits;
    // 17 bits is the length of the common exponent 65537. The smallest accepted row has 2 bits,
    // which with the top bit set and an odd end can only be 3.
    int exponent_bits;
    bool odd_exponent;
    // The sign does not count in a number's bit length, so a check of sizes alone would let a
    // negative modulus pass.
    bool negative_modulus;
    bool acceptable;
  } cases[] = {
      {"a link key's sizes", link_key_bits, 17, true, false, true},
      {"the smallest", min_peer_key_bits, 2, true, false, true},
      {"the largest", max_peer_key_bits, max_peer_exponent_bits, true, false, true},
      {"a modulus too small", min_peer_key_bits - 1, 17, true, false, false},
      {"a modulus too large", max_peer_key_bits + 1, 17, true, false, false},
      {"an exponent too long", 3072, max_peer_exponent_bits + 1, true, false, false},
      {"an exponent as long as the modulus", 3072, 3071, true, false, false},
      {"an even exponent", link_key_bits, 17, false, false, false},
      {"exponent 1", link_key_bits, 1, true, false, false},
      {"exponent 0", link_key_bits, 0, true, false, false},
      {"a negative modulus", link_key_bits, 17, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = public_key(c.modulus_bits, c.exponent_bits, c.odd_exponent, c.negative_modulus);
    EXPECT_EQ(acceptable_peer_key(key.get()), c.acceptable);
  }
  EXPECT_TRUE(acceptable_peer_key(rsa_of(*make_link_key())));
}

// The fingerprint is the one OpenSSH shows for the key, so that a refused
// peer's key can be found in its owner's files.
TEST(link_key, the_fingerprint_is_the_one_openssh_shows) {
  const char* const keygen = "/usr/bin/ssh-keygen";
  // Without the tool there is nothing to compare with, so the test is skipped and does not fail.
  if (::access(keygen, X_OK) != 0) GTEST_SKIP() << "no " << keygen;
  for (const std::string name : {"rsa.key", "rsa-other.key"}) {
    SCOPED_TRACE(name);
    const auto key = test::load_key(name);
    const std::string fingerprint = key_fingerprint(rsa_of(*key));
    EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
    // "SHA256:" has 7 characters, and the 32 bytes of the hash take 43 in base64 without padding:
    // 256 bits / 6, rounded up.
    EXPECT_EQ(fingerprint.size(), 7u + 43u) << fingerprint;

    const std::string command = std::string(keygen) + " -l -E sha256 -f '" + test::pki_file(name) + "'";
    // pclose as the deleter ends the pipe also when an assertion below leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
    // "2048 SHA256:... comment (RSA)"
    EXPECT_NE(std::string(line).find(" " + fingerprint + " "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vx::link
