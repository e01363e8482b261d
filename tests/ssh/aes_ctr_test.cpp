/*
 * Pins down an AES counter-mode cipher pair, where an out object encrypts and an in object
 * decrypts. The published examples fix the exact bytes, and the later tests fix what a stream of
 * packets needs: state that carries over between calls of uneven length, and output as long as its
 * input. Both objects must start from the same key and counter, because each advances its own copy
 * of the counter state as it works. The last tests go through add_aes_ctr and the registry,
 * checking the names, the key and counter lengths it asks for, and the refusal of bad sizes and
 * types.
 */
#include "ssh/aes_ctr.hpp"

#include "ssh/algo_factory_client.hpp"
#include "ssh/crypto_test_util.hpp"

#include <gtest/gtest.h>

namespace zt::ssh::transport::cipher {
namespace {

using zt::ssh::test::from_hex;
using zt::ssh::test::to_hex;

// NIST SP 800-38A, appendix F.5: the four blocks of each CTR example.
const char* const plaintext =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
// The last byte is ff, so stepping to the second block already carries: the ending fcfdfeff
// becomes fcfdff00.
const char* const counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct vector_t {
  // The order of the rows matters, since the thirteen-byte test takes vectors[0] to be the aes128
  // one.
  aes_type_t type;
  const char* key;
  const char* ciphertext;
};

const vector_t vectors[] = {
    {aes128, "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce"
     "9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab"
     "1e031dda2fbe03d1792170a0f3009cee"},
    {aes192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b"
     "090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7"
     "4f78a7f6d29809585a97daec58c6b050"},
    {aes256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228"
     "f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d"
     "dfc9c58db67aada613c2dd08457941a6"},
};

TEST(aes_ctr, nist_vectors_encrypt_and_decrypt) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.type);
    std::string data = from_hex(plaintext);
    out::aes_ctr_t out(v.type, from_hex(v.key), from_hex(counter));
    out.encrypt(data.data(), data.size());
    EXPECT_EQ(to_hex(data), v.ciphertext);

    // A fresh object starts again at the first counter block, which is what undoes the encryption
    // above; data holds the ciphertext at this point.
    in::aes_ctr_t in(v.type, from_hex(v.key), from_hex(counter));
    in.decrypt(data.data(), data.size());
    EXPECT_EQ(to_hex(data), plaintext);
  }
}

// Each row of splits adds up to the 64 bytes of plaintext, so the comparison covers the whole
// buffer. A zero in a row checks that an empty call does not advance the state.
TEST(aes_ctr, state_runs_on_across_calls_of_any_length) {
  // Splits that cut blocks anywhere must give the one-call result.
  const std::size_t splits[][3] = {{1, 15, 48}, {5, 8, 51}, {16, 16, 32}, {0, 63, 1}, {17, 0, 47}};
  for (const auto& v : vectors) {
    for (const auto& split : splits) {
      std::string data = from_hex(plaintext);
      out::aes_ctr_t out(v.type, from_hex(v.key), from_hex(counter));
      std::size_t at = 0;
      for (std::size_t n : split) {
        // With {5, 8, 51} the calls start at offsets 0, 5 and 13, so the second and third begin
        // inside the first block and must use up its remaining keystream.
        out.encrypt(data.data() + at, n);
        at += n;
      }
      EXPECT_EQ(to_hex(data), v.ciphertext);
    }
  }
}

TEST(aes_ctr, thirteen_bytes_all_transformed_and_split_5_8_matches) {
  std::string key = from_hex(vectors[0].key);
  std::string iv = from_hex(counter);
  std::string plain = from_hex(plaintext).substr(0, 13);

  std::string whole = plain;
  out::aes_ctr_t(aes128, key, iv).encrypt(whole.data(), whole.size());
  // Counter mode needs no padding, so 13 bytes give the first 13 bytes of the full ciphertext,
  // which are 26 hex digits.
  EXPECT_EQ(to_hex(whole), std::string(vectors[0].ciphertext).substr(0, 26));

  std::string split = plain;
  out::aes_ctr_t out(aes128, key, iv);
  out.encrypt(split.data(), 5);
  out.encrypt(split.data() + 5, 8);
  EXPECT_EQ(split, whole);

  in::aes_ctr_t(aes128, key, iv).decrypt(split.data(), split.size());
  EXPECT_EQ(split, plain);
}

TEST(aes_ctr, block_size_is_sixteen_for_every_key_size) {
  for (const auto& v : vectors) {
    EXPECT_EQ(in::aes_ctr_t(v.type, from_hex(v.key), from_hex(counter)).block_size(), 16);
    EXPECT_EQ(out::aes_ctr_t(v.type, from_hex(v.key), from_hex(counter)).block_size(), 16);
  }
}

TEST(aes_ctr, short_key_is_refused) {
  EXPECT_THROW(in::aes_ctr_t(aes256, std::string(16, 'k'), std::string(16, 'i')), std::invalid_argument);
  // Here the key fits and the counter is too short, 8 bytes instead of 16, so the length check has
  // to cover both arguments.
  EXPECT_THROW(out::aes_ctr_t(aes128, std::string(16, 'k'), std::string(8, 'i')), std::invalid_argument);
}

TEST(aes_ctr, registration_names_and_key_lengths) {
  struct case_t {
    aes_type_t type;
    const char* name;
    std::size_t key_length;
  };
  const case_t cases[] = {{aes128, "aes128-ctr", 16}, {aes192, "aes192-ctr", 24}, {aes256, "aes256-ctr", 32}};
  for (const auto& c : cases) {
    algo_factory_client_t factory;
    add_aes_ctr(factory, c.type);
    EXPECT_EQ(factory.encryption_algos(), std::vector<std::string>{c.name});

    std::vector<std::size_t> asked;
    key_source_t key = [&](std::size_t n) {
      asked.push_back(n);
      return std::string(n, 'k');
    };
    key_source_t iv = [&](std::size_t n) {
      asked.push_back(n);
      return std::string(n, 'i');
    };
    auto in = factory.in_cipher_factory(c.name)(key, iv);
    auto out = factory.out_cipher_factory(c.name)(key, iv);
    // Both sources append to one list, so it shows the order as well as the sizes: key then
    // counter for the in cipher, then the same for the out cipher.
    EXPECT_EQ(asked, (std::vector<std::size_t>{c.key_length, 16, c.key_length, 16}));

    // Both ends made from the same material understand each other.
    std::string data = "thirteen byte";
    out->encrypt(data.data(), data.size());
    EXPECT_NE(data, "thirteen byte");
    in->decrypt(data.data(), data.size());
    EXPECT_EQ(data, "thirteen byte");
  }
}

TEST(aes_ctr, unknown_type_is_refused) {
  algo_factory_client_t factory;
  EXPECT_THROW(add_aes_ctr(factory, static_cast<aes_type_t>(3)), std::invalid_argument);
  // The refusal must come before anything is registered, so the list is still empty.
  EXPECT_TRUE(factory.encryption_algos().empty());
}

}  // namespace
}  // namespace zt::ssh::transport::cipher
