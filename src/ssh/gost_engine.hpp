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
  // Throws openssl_error (e.g. "ENGINE_by_id: ...") or the known-answer
  // failure of check_gost_hash, and leaves no selector installed.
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

// Our hash reaches into the engine's private digest context at fixed
// offsets: known answers of GOST R 34.11-94 with that substitution set show
// that it computes the hash. Throws std::runtime_error ("GOST R 34.11-94
// known-answer test failed", or the OpenSSL error) when md does not.
void check_gost_hash(const EVP_MD* md);

}  // namespace zt::ssh::util
