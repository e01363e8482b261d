#include "ssh/cleanse.hpp"

#include <openssl/crypto.h>

namespace zt::ssh::util {

void cleanse(std::string& bytes) noexcept {
  // Growing to the capacity allocates nothing; it makes the whole buffer the
  // string's own to overwrite.
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace zt::ssh::util
