#pragma once

#include "ssh/cipher.hpp"
#include "ssh/evp_transform.hpp"

#include <string>

namespace zt::ssh::transport {

class algo_factory_impl_t;

namespace cipher {

enum aes_type_t {
  aes128 = 0,  // "aes128-ctr"
  aes192 = 1,  // "aes192-ctr"
  aes256 = 2,  // "aes256-ctr"
};

namespace in {

class aes_ctr_t final : public in_cipher_t {
public:
  aes_ctr_t(aes_type_t type, std::string key, std::string iv);
  std::uint8_t block_size() const override { return 16; }
  void decrypt(void* data, std::size_t size) override { transform_.apply(data, size); }

private:
  evp_transform_t transform_;
};

}  // namespace in

namespace out {

class aes_ctr_t final : public out_cipher_t {
public:
  aes_ctr_t(aes_type_t type, std::string key, std::string iv);
  std::uint8_t block_size() const override { return 16; }
  void encrypt(void* data, std::size_t size) override { transform_.apply(data, size); }

private:
  evp_transform_t transform_;
};

}  // namespace out

// Registers "aes128-ctr", "aes192-ctr" or "aes256-ctr" with OpenSSL's key and
// IV lengths for the type. Throws std::invalid_argument for another type.
void add_aes_ctr(algo_factory_impl_t& factory, aes_type_t type);

}  // namespace cipher

}  // namespace zt::ssh::transport
