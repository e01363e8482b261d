/*
 * Computes and registers the HMAC-SHA1 packet tags, full length or truncated. The factory entry
 * builds an object for a key, the constructor keys one OpenSSL MAC context, and each compute call
 * rewinds that context and reuses it. Because the context is shared state that compute changes,
 * calls on one object must not overlap.
 */
#include "ssh/hmac_sha1.hpp"

#include "ssh/algo_factory.hpp"
#include "ssh/exception.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace zt::ssh::transport::mac {

namespace {

// Fetched once: a fetch per key would search the provider tables each time.
EVP_MAC* hmac_algorithm() {
  // A failed fetch is remembered as well: the static stays null and each later call throws.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (algorithm == nullptr) {
    throw openssl_error("HMAC_CTX_new", ERR_get_error());
  }
  return algorithm;
}

}  // namespace

hmac_sha1_t::hmac_sha1_t(digest_size_t digest_size, std::string key) : digest_size_(digest_size) {
  // Checked before the context exists, so this throw has nothing to release. It also keeps compute
  // from reading past its tag buffer.
  if (digest_size_ > full_digest_size) {
    throw std::invalid_argument("HMAC-SHA1 tag longer than the digest");
  }
  context_ = EVP_MAC_CTX_new(hmac_algorithm());
  if (context_ == nullptr) {
    throw openssl_error("HMAC_CTX_new", ERR_get_error());
  }
  char digest[] = "SHA1";
  // Size 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  int keyed = EVP_MAC_init(context_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  // Wiped before the result is looked at, so a failed set-up clears the key too.
  OPENSSL_cleanse(key.data(), key.size());
  if (keyed != 1) {
    // The error is taken before the free, which could disturb the queue. The free is needed here
    // because the destructor does not run when a constructor throws.
    unsigned long error = ERR_get_error();
    EVP_MAC_CTX_free(context_);
    throw openssl_error("HMAC_Init_ex", error);
  }
}

hmac_sha1_t::~hmac_sha1_t() { EVP_MAC_CTX_free(context_); }

std::string hmac_sha1_t::compute(std::uint32_t sequence_number, const void* data, std::size_t size) {
  // Without a key, EVP_MAC_init returns to the keyed state of the constructor.
  if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1) {
    throw openssl_error("HMAC_Init_ex", ERR_get_error());
  }
  // The sequence number goes in ahead of the data, high byte first whatever the host's byte order:
  // 258 becomes 0, 0, 1, 2.
  const unsigned char number[4] = {
      static_cast<unsigned char>(sequence_number >> 24),
      static_cast<unsigned char>(sequence_number >> 16),
      static_cast<unsigned char>(sequence_number >> 8),
      static_cast<unsigned char>(sequence_number),
  };
  if (EVP_MAC_update(context_, number, sizeof number) != 1 ||
      EVP_MAC_update(context_, static_cast<const unsigned char*>(data), size) != 1) {
    throw openssl_error("HMAC_Update", ERR_get_error());
  }
  unsigned char tag[full_digest_size];
  std::size_t tag_size = 0;
  if (EVP_MAC_final(context_, tag, &tag_size, sizeof tag) != 1 || tag_size != full_digest_size) {
    throw openssl_error("HMAC_Final", ERR_get_error());
  }
  // The full digest is always computed; truncation keeps its first digest_size_ bytes.
  return std::string(reinterpret_cast<const char*>(tag), digest_size_);
}

void add_hmac_sha1(algo_factory_impl_t& factory, hmac_sha1_t::digest_size_t digest_size) {
  const char* name = nullptr;
  if (digest_size == hmac_sha1_t::full_digest_size) {
    name = "hmac-sha1";
  } else if (digest_size == hmac_sha1_t::truncated_digest_size) {
    name = "hmac-sha1-96";
  } else {
    // Other sizes register nothing and report no error, though the constructor itself would accept
    // shorter ones.
    return;
  }
  // digest_size is captured by value, since the factory may run the lambda after this function has
  // returned.
  factory.add_mac_algo(name, hmac_sha1_t::key_length, [digest_size](std::string key) -> std::unique_ptr<mac_t> {
    return std::make_unique<hmac_sha1_t>(digest_size, std::move(key));
  });
}

}  // namespace zt::ssh::transport::mac
