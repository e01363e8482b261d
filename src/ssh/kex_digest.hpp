#pragma once

#include <string>
#include <string_view>

#include "ssh/hash_type.hpp"
#include "ssh/openssl_handle.hpp"

namespace zt::ssh::util {

// Digests of the key exchange (exchange hash and key derivation). Failures
// throw std::runtime_error "EVP_DigestInit_ex: ..." and the like.
scoped_md_ctx_t digest_begin(zt::ossl::hash_type type);
void digest_update(const scoped_md_ctx_t& context, std::string_view data);
// uint32 big-endian length, then the bytes: an SSH string as hash input.
void digest_update_string(const scoped_md_ctx_t& context, std::string_view data);
std::string digest_finish(const scoped_md_ctx_t& context);
std::string digest(zt::ossl::hash_type type, std::string_view data);

}  // namespace zt::ssh::util
