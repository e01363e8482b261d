#pragma once

#include <string>
#include <string_view>

#include "ssh/openssl_handle.hpp"

namespace zt::ssh::util {

// SHA-1 over EVP; failures throw "operation: <OpenSSL error>".
scoped_md_ctx_t sha1_begin();
scoped_md_ctx_t sha1_context(std::string_view data);
// The 20-byte digest.
std::string sha1_finish(const scoped_md_ctx_t& ctx);

// Each signs D = SHA-1(data).
// Raw PKCS #1 v1.5 signature, RSA_size(key) bytes.
std::string rsa_sign_sha1(const scoped_rsa_t& key, std::string_view data);
scoped_dsa_sig_t dsa_sign_sha1(const scoped_dsa_t& key, std::string_view data);
// D goes through EVP_DigestSign with the key's default digest; the only safe
// way to sign with a GOST key (a raw sign inside the engine aborts the process).
std::string evp_sign_sha1(const scoped_evp_pkey_t& key, std::string_view data);

}  // namespace zt::ssh::util
