// The FILE channel hashes through a caller-owned SHA_CTX, OpenSSL's legacy interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/sha1.hpp"

#include "vx/link/openssl_check.hpp"

#include <algorithm>
#include <cstring>

namespace vx::pki {

// Routes each OpenSSL SHA-1 step through openssl_check. A context goes through init, then updates,
// then final, the order the one-shot sha1 follows with a context on its own stack.
void sha1_init(SHA_CTX* context) { openssl_check(SHA1_Init(context) == 1, "SHA1_Init"); }

void sha1_update(SHA_CTX* context, const void* data, std::size_t size) {
  openssl_check(SHA1_Update(context, data, size) == 1, "SHA1_Update");
}

void sha1_final(SHA_CTX* context, void* output, std::size_t length) {
  // SHA1_Final writes all 20 bytes, so they land here first: length 16 drops the last 4, and
  // length 32 leaves output bytes 20 to 31 untouched.
  unsigned char digest[SHA_DIGEST_LENGTH];
  openssl_check(SHA1_Final(digest, context) == 1, "SHA1_Final");
  std::memcpy(output, digest, std::min<std::size_t>(length, SHA_DIGEST_LENGTH));
}

std::string sha1(const void* data, std::size_t size) {
  SHA_CTX context;
  sha1_init(&context);
  sha1_update(&context, data, size);
  std::string digest(SHA_DIGEST_LENGTH, '\0');
  sha1_final(&context, digest.data(), digest.size());
  return digest;
}

std::string sha1(const std::string& data) { return sha1(data.data(), data.size()); }

}  // namespace vx::pki
