#pragma once

#include <cstddef>
#include <cstdint>

namespace zt::ssh::transport {

// A cipher carries the running state of one direction of one connection (the
// counter of a counter-mode cipher, the last ciphertext block of a CBC
// cipher), so successive calls continue one stream.
class in_cipher_t {
public:
  virtual ~in_cipher_t() = default;
  // What the packet layer frames and checks packets by; not necessarily the
  // block of the underlying primitive (1 for counter mode, 16 here).
  virtual std::uint8_t block_size() const = 0;
  virtual void decrypt(void* data, std::size_t size) = 0;
  // CBC: a corrupted first block decrypts to a length the peer may learn
  // about from how soon this end reacts to it.
  virtual bool chains_blocks() const { return false; }
};

class out_cipher_t {
public:
  virtual ~out_cipher_t() = default;
  virtual std::uint8_t block_size() const = 0;
  virtual void encrypt(void* data, std::size_t size) = 0;
};

namespace cipher::in {

// The state before the first key exchange.
class none_t final : public in_cipher_t {
public:
  std::uint8_t block_size() const override { return 1; }
  void decrypt(void*, std::size_t) override {}
};

}  // namespace cipher::in

namespace cipher::out {

class none_t final : public out_cipher_t {
public:
  std::uint8_t block_size() const override { return 1; }
  void encrypt(void*, std::size_t) override {}
};

}  // namespace cipher::out

}  // namespace zt::ssh::transport
