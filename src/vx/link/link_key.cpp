// RSA_get0_key: the host keys of the SSH library hand out the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/link_key.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "ssh/out_payload.hpp"
#include "ssh/scoped_bn.hpp"
#include "vx/link/openssl_check.hpp"

namespace vx::link {

// EVP_RSA_gen returns null on failure, so the result is checked before the wrapper is given it.
std::shared_ptr<vx::pki::x509::private_key_t> make_link_key() {
  EVP_PKEY* key = EVP_RSA_gen(link_key_bits);
  vx::pki::openssl_check(key != nullptr, "EVP_RSA_gen");
  return std::make_shared<vx::pki::x509::private_key_t>(key, vx::pki::x509::private_key_t::adopt);
}

bool acceptable_peer_key(const RSA* key) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(key, &n, &e, nullptr);
  // The sign needs its own test, since BN_num_bits measures only the magnitude.
  if (n == nullptr || e == nullptr || BN_is_negative(n) || BN_is_negative(e)) return false;
  const int bits = BN_num_bits(n);
  if (bits < min_peer_key_bits || bits > max_peer_key_bits) return false;
  // The odd test also refuses an exponent of zero. With an exponent of one a signature equals the
  // padded digest, so it could be made without any private key.
  return BN_is_odd(e) && !BN_is_one(e) && BN_num_bits(e) <= max_peer_exponent_bits;
}

// The key must have both n and e set; they are not checked here.
std::string key_fingerprint(const RSA* key) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(key, &n, &e, nullptr);
  zt::ssh::util::out_payload_t blob;
  blob.put_string("ssh-rsa");
  // RSA_get0_key only lends e and n, so copies go into the blob. Their order is part of what is
  // hashed: swapping them would change the fingerprint.
  blob.put_mpint(zt::ssh::util::bn_dup(e));
  blob.put_mpint(zt::ssh::util::bn_dup(n));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.bytes().data()), blob.bytes().size(), digest);
  // 32 bytes take 44 characters with one '=' of padding, and a terminator.
  unsigned char text[48];
  // The returned length, 44, leaves out the terminator; dropping the '=' leaves 43 characters.
  const int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  std::string encoded(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string key_fingerprint(const vx::pki::x509::private_key_t& key) {
  // The RSA object is borrowed from the key and must not be freed; it is null for a key of another
  // type.
  const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  vx::pki::openssl_check(rsa != nullptr, "EVP_PKEY_get0_RSA");
  return key_fingerprint(rsa);
}

}  // namespace vx::link
