#include "ssh/evp_transform.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zt::ssh::transport::cipher {
namespace {

std::string error_text(const EVP_CIPHER* cipher, bool encrypt) {
  try {
    evp_transform_t transform(cipher, encrypt, std::string(32, 'k'), std::string(16, 'i'));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Single DES lives in OpenSSL's legacy provider, which nothing here loads: a
// cipher this build cannot initialise.
TEST(evp_transform, failed_init_names_the_openssl_call) {
  std::string decrypt = error_text(EVP_des_cbc(), false);
  std::string encrypt = error_text(EVP_des_cbc(), true);
  EXPECT_EQ(decrypt.rfind("EVP_DecryptInit: error:", 0), 0u) << decrypt;
  EXPECT_EQ(encrypt.rfind("EVP_EncryptInit: error:", 0), 0u) << encrypt;
}

TEST(evp_transform, empty_and_sub_block_input_changes_nothing) {
  evp_transform_t transform(EVP_des_ede3_cbc(), true, std::string(24, 'k'), std::string(8, 'i'));
  std::string data = "1234567";
  transform.apply(data.data(), 0);
  transform.apply(data.data(), data.size());
  EXPECT_EQ(data, "1234567");
}

// The transform is where the key material ends: nothing of it stays in the
// caller's strings, whether the set-up works or not.
TEST(evp_transform, key_and_iv_are_emptied_also_when_the_set_up_fails) {
  struct case_t {
    const char* name;
    const EVP_CIPHER* cipher;
    std::size_t key_size;
    bool fails;
  };
  const case_t cases[] = {
      {"3DES", EVP_des_ede3_cbc(), 24, false},
      {"key too short", EVP_des_ede3_cbc(), 8, true},
      {"legacy DES", EVP_des_cbc(), 8, true},
  };
  for (const auto& c : cases) {
    std::string key(c.key_size, 'k');
    std::string iv(8, 'i');
    bool failed = false;
    try {
      evp_transform_t transform(c.cipher, true, std::move(key), std::move(iv));
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails) << c.name;
    EXPECT_TRUE(key.empty()) << c.name;
    EXPECT_TRUE(iv.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zt::ssh::transport::cipher
