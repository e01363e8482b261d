/*
 * Runs the 3DES-CBC ciphers over short buffers in place and compares the bytes with a separate
 * OpenSSL computation, reference_cbc. The tests share one key and one 24-byte plaintext, exactly
 * three blocks. They cover a full round trip, a length that is not a multiple of eight, and the
 * ciphers as built through the algorithm factory. A cipher object carries its chain from call to
 * call, so a check that starts again from the IV builds a new object.
 */
#include "ssh/triple_des_cbc.hpp"

#include "ssh/algo_factory_client.hpp"
#include "ssh/crypto_test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zt::ssh::transport::cipher {
namespace {

using zt::ssh::test::from_hex;
using zt::ssh::test::to_hex;

// NIST SP 800-67 appendix B: three distinct keys, "The qufck brown fox jump".
const std::string key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
const std::string zero_iv(8, '\0');
const std::string plain = "The qufck brown fox jump";

// An independent CBC reference: OpenSSL's buffered interface, no padding.
std::string reference_cbc(const std::string& iv, const std::string& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // With padding on, a decrypt would hold back its last block for a final call, which is never
  // made here. For the same reason data must be whole blocks: a trailing part would stay in the
  // context and be missing from the result.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(data.size() + 8, '\0');
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(triple_des_cbc, known_answer_and_round_trip) {
  std::string data = plain;
  out::triple_des_cbc_t(key, zero_iv).encrypt(data.data(), data.size());
  // With a zero IV the first CBC block is the ECB block of the standard.
  EXPECT_EQ(to_hex(data.substr(0, 8)), "a826fd8ce53b855f");
  EXPECT_EQ(data, reference_cbc(zero_iv, plain, true));

  in::triple_des_cbc_t(key, zero_iv).decrypt(data.data(), data.size());
  EXPECT_EQ(data, plain);
}

TEST(triple_des_cbc, partial_block_left_untouched_and_chain_continues) {
  std::string iv = from_hex("0001020304050607");
  std::string expected = reference_cbc(iv, plain.substr(0, 16), true);

  // Thirteen bytes are one whole block plus five bytes, which must come back as plaintext.
  std::string data = plain.substr(0, 13);
  out::triple_des_cbc_t out(key, iv);
  out.encrypt(data.data(), data.size());
  EXPECT_EQ(data.substr(0, 8), expected.substr(0, 8));
  EXPECT_EQ(data.substr(8), plain.substr(8, 5));

  // The next call continues the chain from the eighth byte.
  std::string next = plain.substr(8, 8);
  // Bytes 8 to 15 go in as one full block, chained to the ciphertext of the first call.
  out.encrypt(next.data(), next.size());
  EXPECT_EQ(next, expected.substr(8, 8));

  std::string back = expected;
  in::triple_des_cbc_t in(key, iv);
  // Only 13 of the 16 bytes are offered, so the second block must stay ciphertext.
  in.decrypt(back.data(), 13);
  EXPECT_EQ(back.substr(0, 8), plain.substr(0, 8));
  EXPECT_EQ(back.substr(8), expected.substr(8));
}

TEST(triple_des_cbc, block_size_and_registration) {
  EXPECT_EQ(in::triple_des_cbc_t(key, zero_iv).block_size(), 8);
  EXPECT_EQ(out::triple_des_cbc_t(key, zero_iv).block_size(), 8);

  algo_factory_client_t factory;
  add_3des_cbc(factory);
  EXPECT_EQ(factory.encryption_algos(), std::vector<std::string>{"3des-cbc"});
  std::vector<std::size_t> asked;
  // Returns a prefix of the key: 24 bytes give the whole key, 8 give its first block, which is why
  // the reference below uses key.substr(0, 8) as IV.
  key_source_t source = [&](std::size_t n) {
    asked.push_back(n);
    return key.substr(0, n);
  };
  auto out = factory.out_cipher_factory("3des-cbc")(source, source);
  auto in = factory.in_cipher_factory("3des-cbc")(source, source);
  EXPECT_EQ(asked, (std::vector<std::size_t>{24, 8, 24, 8}));
  std::string data = plain;
  out->encrypt(data.data(), data.size());
  EXPECT_EQ(data, reference_cbc(key.substr(0, 8), plain, true));
  in->decrypt(data.data(), data.size());
  EXPECT_EQ(data, plain);
}

}  // namespace
}  // namespace zt::ssh::transport::cipher
