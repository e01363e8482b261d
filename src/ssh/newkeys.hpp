#pragma once

#include "ssh/cipher.hpp"
#include "ssh/compressor.hpp"
#include "ssh/mac.hpp"

#include <memory>

namespace zt::ssh::transport {

// The algorithm objects one key exchange hands to the packet layer. "in" is
// the direction from the peer to this end.
struct newkeys_t {
  std::unique_ptr<in_cipher_t> in_cipher;
  std::unique_ptr<out_cipher_t> out_cipher;
  std::unique_ptr<mac_t> in_mac;
  std::unique_ptr<mac_t> out_mac;
  std::unique_ptr<in_compressor_t> in_compressor;
  std::unique_ptr<out_compressor_t> out_compressor;
};

}  // namespace zt::ssh::transport
