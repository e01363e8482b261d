#pragma once

#include "ssh/mac.hpp"

#include <cstddef>
#include <string>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace zt::ssh::transport::mac {

// "hmac-sha1" (20-byte tag) and "hmac-sha1-96" (the first 12 bytes of it).
class hmac_sha1_t final : public mac_t {
public:
  using digest_size_t = std::size_t;
  static constexpr digest_size_t full_digest_size = 20;
  static constexpr digest_size_t truncated_digest_size = 12;
  static constexpr std::size_t key_length = 20;

  hmac_sha1_t(digest_size_t digest_size, std::string key);
  ~hmac_sha1_t() override;
  hmac_sha1_t(const hmac_sha1_t&) = delete;
  hmac_sha1_t& operator=(const hmac_sha1_t&) = delete;

  std::size_t length() const override { return digest_size_; }
  std::string compute(std::uint32_t sequence_number, const void* data, std::size_t size) override;

private:
  digest_size_t digest_size_;
  // Keyed once: each packet restarts from the keyed state instead of hashing
  // the padded key again.
  EVP_MAC_CTX* context_ = nullptr;
};

// Registers "hmac-sha1" for 20 and "hmac-sha1-96" for 12; any other size
// registers nothing.
void add_hmac_sha1(algo_factory_impl_t& factory, hmac_sha1_t::digest_size_t digest_size);

}  // namespace zt::ssh::transport::mac
