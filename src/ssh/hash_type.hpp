#pragma once

namespace zt::ossl {

// The digest of a key exchange's exchange hash and key derivation.
enum hash_type {
  md5 = 0,
  sha1 = 1,
  sha256 = 2,
  sha512 = 3,
};

}  // namespace zt::ossl
