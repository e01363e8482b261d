// RSA_get0_key: the host keys of the SSH library hand out the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/link_key.hpp"

#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "vx/link/openssl_check.hpp"

namespace vx::link {
namespace {

void put_fingerprint_string(std::string& out, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(bytes);
}

// An SSH mpint of a non-negative number: a leading zero byte where the high
// bit is set.
void put_fingerprint_mpint(std::string& out, const BIGNUM* number) {
  std::string magnitude(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(magnitude.data()));
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0) magnitude.insert(0, 1, '\0');
  put_fingerprint_string(out, magnitude);
}

}  // namespace

std::shared_ptr<vx::pki::x509::private_key_t> make_link_key() {
  EVP_PKEY* key = EVP_RSA_gen(link_key_bits);
  vx::pki::openssl_check(key != nullptr, "EVP_RSA_gen");
  return std::make_shared<vx::pki::x509::private_key_t>(key, vx::pki::x509::private_key_t::adopt);
}

std::string key_fingerprint(const RSA* key) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(key, &n, &e, nullptr);
  std::string blob;
  put_fingerprint_string(blob, "ssh-rsa");
  put_fingerprint_mpint(blob, e);
  put_fingerprint_mpint(blob, n);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  // 32 bytes take 44 characters with one '=' of padding, and a terminator.
  unsigned char text[48];
  const int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  std::string encoded(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string key_fingerprint(const vx::pki::x509::private_key_t& key) {
  const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  vx::pki::openssl_check(rsa != nullptr, "EVP_PKEY_get0_RSA");
  return key_fingerprint(rsa);
}

}  // namespace vx::link
