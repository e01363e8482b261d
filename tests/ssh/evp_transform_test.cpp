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

}  // namespace
}  // namespace zt::ssh::transport::cipher
