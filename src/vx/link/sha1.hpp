#pragma once

#include <cstddef>
#include <string>

#include <openssl/sha.h>

namespace vx::pki {

// SHA-1 in pieces, for files hashed as they are read. A failure of OpenSSL
// throws as openssl_check does.
void sha1_init(SHA_CTX* context);
void sha1_update(SHA_CTX* context, const void* data, std::size_t size);
// Copies the first min(length, 20) bytes of the digest to output.
void sha1_final(SHA_CTX* context, void* output, std::size_t length);

// The 20-byte digest.
std::string sha1(const void* data, std::size_t size);
std::string sha1(const std::string& data);

}  // namespace vx::pki
