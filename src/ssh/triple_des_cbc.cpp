/*
 * Supplies 3des-cbc on top of OpenSSL's EVP interface. The sizes come from OpenSSL rather than
 * from literals, both directions build their transform from one shared cipher pointer, and the
 * factory receives the key and IV lengths together with a maker for each direction.
 */
#include "ssh/triple_des_cbc.hpp"

#include "ssh/algo_factory.hpp"

#include <openssl/evp.h>

#include <utility>

namespace zt::ssh::transport::cipher {

namespace {

// Read once at program start, before any registry exists.
struct triple_des_t {
  // Must stay the first member: the initializers below read it, and members are initialized in
  // declaration order.
  const EVP_CIPHER* cipher = EVP_des_ede3_cbc();
  std::size_t key_length = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
  std::size_t iv_length = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
  std::uint8_t block_size = static_cast<std::uint8_t>(EVP_CIPHER_get_block_size(cipher));
};

const triple_des_t& triple_des() {
  static const triple_des_t constants;
  return constants;
}

// Forces the read during static initialization. An earlier call from another initializer still
// works, because the function-local static is built on first use.
[[maybe_unused]] const triple_des_t& triple_des_at_start = triple_des();

}  // namespace

std::uint8_t triple_des_block_size() { return triple_des().block_size; }

// The flag selects the direction: false here to decrypt, true below to encrypt.
in::triple_des_cbc_t::triple_des_cbc_t(std::string key, std::string iv)
    : transform_(triple_des().cipher, false, std::move(key), std::move(iv)) {}

out::triple_des_cbc_t::triple_des_cbc_t(std::string key, std::string iv)
    : transform_(triple_des().cipher, true, std::move(key), std::move(iv)) {}

void add_3des_cbc(algo_factory_impl_t& factory) {
  factory.add_encryption_algo(
      "3des-cbc", triple_des().key_length, triple_des().iv_length,
      [](std::string key, std::string iv) -> std::unique_ptr<in_cipher_t> {
        return std::make_unique<in::triple_des_cbc_t>(std::move(key), std::move(iv));
      },
      [](std::string key, std::string iv) -> std::unique_ptr<out_cipher_t> {
        return std::make_unique<out::triple_des_cbc_t>(std::move(key), std::move(iv));
      });
}

}  // namespace zt::ssh::transport::cipher
