/*
 * Checks the SHA-1 helpers against known digests and the signing helpers against OpenSSL's own
 * verification. Each successful signing test makes a key, writes it as PEM and loads it back
 * through the key loader, so loading and signing are tested as one path. The raw key from
 * generate_key belongs to the test, which frees it at the end.
 */
#include "ssh/signature.hpp"

#include <string>

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <gtest/gtest.h>

#include "ssh/key_loader.hpp"
#include "ssh/openssl_test_util.hpp"

using namespace std::string_literals;

namespace zt::ssh::util {
namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes. For 0xa9,
  // c >> 4 is 10 and c & 15 is 9, giving a9.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST(sha1, known_vectors) {
  struct case_t {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha1_finish(sha1_context(c.data))), c.digest);
}

TEST(sha1, begin_update_finish) {
  const scoped_md_ctx_t ctx = sha1_begin();
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "ab", 2), 1);
  // Feeding ab and then c must give the digest of abc, the second vector above.
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "c", 1), 1);
  EXPECT_EQ(hex(sha1_finish(ctx)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(signature, rsa_2048_signature_is_256_bytes_and_verifies) {
  EVP_PKEY* key = test::generate_key("RSA", 2048);
  const std::string pem = test::key_pem(key);
  const scoped_rsa_t rsa = load_rsa_private_key(pem.data(), pem.size());
  const std::string data = "exchange hash";
  const std::string signature = rsa_sign_sha1(rsa, data);
  EXPECT_EQ(signature.size(), 256u);
  const std::string digest = sha1_finish(sha1_context(data));
  // RSA_verify takes the 20-byte digest, not the data; NID_sha1 must match the hash named inside
  // the signature.
  EXPECT_EQ(RSA_verify(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()), 20,
                       reinterpret_cast<const unsigned char*>(signature.data()), 256, rsa.get()),
            1);
  EVP_PKEY_free(key);
}

TEST(signature, dsa_signature_verifies) {
  EVP_PKEY* key = test::generate_key("DSA");
  const std::string pem = test::key_pem(key, true);
  const scoped_dsa_t dsa = load_dsa_private_key(pem.data(), pem.size());
  const std::string data = "exchange hash";
  const scoped_dsa_sig_t signature = dsa_sign_sha1(dsa, data);
  const std::string digest = sha1_finish(sha1_context(data));
  // DSA_do_verify returns 0 for a wrong signature and -1 for an error, so the result is compared
  // with 1 and not used as a truth value.
  EXPECT_EQ(DSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), 20, signature.get(), dsa.get()), 1);
  EVP_PKEY_free(key);
}

TEST(signature, evp_signature_is_over_the_sha1_digest) {
  EVP_PKEY* key = test::generate_key("EC");
  const std::string pem = test::key_pem(key);
  const scoped_evp_pkey_t loaded = load_private_key(pem.data(), pem.size());
  const std::string data = "exchange hash";
  const std::string signature = evp_sign_sha1(loaded, data);
  const std::string digest = sha1_finish(sha1_context(data));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  // The digest is passed as the message, and with no hash named at init EVP hashes it once more
  // with the key's default. Passing data here would fail.
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(signature, evp_sign_failure_is_named) {
  const scoped_evp_pkey_t empty;  // a key object without any key material
  try {
    evp_sign_sha1(empty, "x");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 matches only at the start, so the message must begin with the name of
    // the failed call.
    EXPECT_EQ(std::string(e.what()).rfind("EVP_DigestSign", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zt::ssh::util
