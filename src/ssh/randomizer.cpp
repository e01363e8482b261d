#include "ssh/randomizer.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "ssh/exception.hpp"

namespace zt::ssh::util {

// RFC 4253 section 7.1 wants an unpredictable cookie, so the bytes come from
// OpenSSL's cryptographic generator rather than a small seeded sequence.
randomizer_t make_randomizer() {
  return [](unsigned n) {
    std::string bytes(n, '\0');
    if (n != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
      throw openssl_error("RAND_bytes", ERR_get_error());
    return bytes;
  };
}

}  // namespace zt::ssh::util
