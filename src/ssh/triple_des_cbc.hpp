/*
 * Declares a cipher class for each direction and the function that registers both with a factory.
 * Each object has its own transform, so the two directions share no chaining state.
 */
#pragma once

#include "ssh/cipher.hpp"
#include "ssh/evp_transform.hpp"

#include <string>

namespace zt::ssh::transport {

// Only references to the factory appear here, so a forward declaration is enough.
class algo_factory_impl_t;

namespace cipher {

// Three-key triple DES in CBC mode, "3des-cbc".
std::uint8_t triple_des_block_size();

namespace in {

class triple_des_cbc_t final : public in_cipher_t {
public:
  triple_des_cbc_t(std::string key, std::string iv);
  std::uint8_t block_size() const override { return triple_des_block_size(); }
  void decrypt(void* data, std::size_t size) override { transform_.apply(data, size); }
  // In CBC a block's plaintext also depends on the ciphertext block before it.
  bool chains_blocks() const override { return true; }

private:
  evp_transform_t transform_;
};

}  // namespace in

namespace out {

class triple_des_cbc_t final : public out_cipher_t {
public:
  triple_des_cbc_t(std::string key, std::string iv);
  std::uint8_t block_size() const override { return triple_des_block_size(); }
  void encrypt(void* data, std::size_t size) override { transform_.apply(data, size); }

private:
  evp_transform_t transform_;
};

}  // namespace out

void add_3des_cbc(algo_factory_impl_t& factory);

}  // namespace cipher

}  // namespace zt::ssh::transport
