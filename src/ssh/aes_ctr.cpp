/*
 * Offers AES in counter mode to the SSH transport through OpenSSL's EVP ciphers. add_aes_ctr()
 * registers a name, the lengths and one maker for each direction. When a maker runs, the
 * constructor looks up the EVP cipher for its type and gives it with key and IV to an
 * evp_transform_t, which does the work on the data.
 */
#include "ssh/aes_ctr.hpp"

#include "ssh/algo_factory.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace zt::ssh::transport::cipher {

namespace {

const EVP_CIPHER* aes_ctr_cipher(aes_type_t type) {
  switch (type) {
    case aes128:
      return EVP_aes_128_ctr();
    case aes192:
      return EVP_aes_192_ctr();
    case aes256:
      return EVP_aes_256_ctr();
  }
  // Reached only by a value outside the enum. add_aes_ctr() calls this first, so such a value
  // throws before anything is registered.
  throw std::invalid_argument("unknown AES type " + std::to_string(static_cast<int>(type)));
}

const char* aes_ctr_name(aes_type_t type) {
  switch (type) {
    case aes128:
      return "aes128-ctr";
    case aes192:
      return "aes192-ctr";
    case aes256:
      return "aes256-ctr";
  }
  throw std::invalid_argument("unknown AES type " + std::to_string(static_cast<int>(type)));
}

}  // namespace

// Counter mode XORs the data with the same key stream both ways; the two directions differ here
// only in the flag.
in::aes_ctr_t::aes_ctr_t(aes_type_t type, std::string key, std::string iv)
    : transform_(aes_ctr_cipher(type), false, std::move(key), std::move(iv)) {}

out::aes_ctr_t::aes_ctr_t(aes_type_t type, std::string key, std::string iv)
    : transform_(aes_ctr_cipher(type), true, std::move(key), std::move(iv)) {}

void add_aes_ctr(algo_factory_impl_t& factory, aes_type_t type) {
  const EVP_CIPHER* cipher = aes_ctr_cipher(type);
  // The lengths come from OpenSSL, so they match the cipher: 24 and 16 bytes for aes192.
  factory.add_encryption_algo(
      aes_ctr_name(type), static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)),
      static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)),
      [type](std::string key, std::string iv) -> std::unique_ptr<in_cipher_t> {
        return std::make_unique<in::aes_ctr_t>(type, std::move(key), std::move(iv));
      },
      [type](std::string key, std::string iv) -> std::unique_ptr<out_cipher_t> {
        return std::make_unique<out::aes_ctr_t>(type, std::move(key), std::move(iv));
      });
}

}  // namespace zt::ssh::transport::cipher
