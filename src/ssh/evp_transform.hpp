#pragma once

#include "ssh/openssl_handle.hpp"

#include <cstddef>
#include <string>

namespace zt::ssh::transport::cipher {

// One direction of an OpenSSL cipher applied in place, its state running on
// from call to call. Shared by the AES-CTR and 3DES-CBC classes.
class evp_transform_t {
public:
  // Throws the OpenSSL error of "EVP_EncryptInit" or "EVP_DecryptInit", and
  // std::invalid_argument when key or IV is shorter than the cipher needs.
  // Takes the key material over: key and IV are wiped and emptied, also when
  // the set-up fails.
  evp_transform_t(const EVP_CIPHER* cipher, bool encrypt, std::string&& key, std::string&& iv);
  evp_transform_t(const evp_transform_t&) = delete;
  evp_transform_t& operator=(const evp_transform_t&) = delete;

  // Transforms every whole block of the primitive in one OpenSSL call; bytes
  // after the last whole block stay as they are. Throws "EVP_Cipher".
  void apply(void* data, std::size_t size);

private:
  util::scoped_cipher_ctx_t context_;
  std::size_t step_;
};

}  // namespace zt::ssh::transport::cipher
