#pragma once

#include <openssl/types.h>

namespace zt::ssh::util {

// Loads OpenSSL's "gost" engine for GOST R 34.10-2001 keys, signatures and
// certificates, and hands out our own GOST R 34.11-94 hash (NID 809) and
// GOST 28147-89 MAC (NID 815) digests, which start from the fixed
// substitution set that every node and certificate issuer shares.
// The digest hook is process-wide: at most one object may exist at a time.
class gost_engine_t {
 public:
  // Throws openssl_error (e.g. "ENGINE_by_id: ...") and leaves no selector installed.
  gost_engine_t();
  // Puts the engine's previous digest selector back.
  ~gost_engine_t();
  gost_engine_t(const gost_engine_t&) = delete;
  gost_engine_t& operator=(const gost_engine_t&) = delete;

  ENGINE* engine() const noexcept { return engine_; }
  const EVP_MD* hash_digest() const noexcept { return hash_; }
  const EVP_MD* mac_digest() const noexcept { return mac_; }

 private:
  ENGINE* engine_ = nullptr;
  EVP_MD* hash_ = nullptr;
  EVP_MD* mac_ = nullptr;
};

// The fixed substitution set expanded into four 256-entry tables (4096 bytes).
const unsigned* gost_substitution_tables();

}  // namespace zt::ssh::util
