// EVP_PKEY_get1_RSA: node ids are derived from the legacy RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

// Feeds the readers of key and certificate bytes from memory: the private-key
// holder (PEM), DER and PEM certificates, and what the node link layer derives
// from them (node ids, the node key usage). The first input byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ssh/gost_engine.hpp"
#include "vx/link/bio.hpp"
#include "vx/link/node_id.hpp"
#include "vx/link/node_key_usage.hpp"
#include "vx/link/private_key.hpp"

namespace {

int refuse_pass_phrase(char*, int, int, void*) { return -1; }

void inspect(const X509* certificate) {
  try {
    static_cast<void>(vx::link::node_id_t(certificate));
  } catch (const std::runtime_error&) {
  }
  static_cast<void>(vx::link::has_node_key_usage(certificate));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // GOST keys and certificates decode only with the engine loaded.
  static zt::ssh::util::gost_engine_t engine;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::uint8_t* bytes = data + 1;
  const std::size_t length = size - 1;

  switch (mode) {
    case 0:
      try {
        vx::pki::x509::private_key_t key(bytes, length);
        if (EVP_PKEY_get_id(key.get()) == EVP_PKEY_RSA) {
          // The id reads e and n, whatever else the key holds.
          RSA* rsa = EVP_PKEY_get1_RSA(key.get());
          if (rsa != nullptr) static_cast<void>(vx::link::node_id_t(rsa));
          RSA_free(rsa);
        }
      } catch (const std::runtime_error&) {
      }
      break;
    case 1: {
      const unsigned char* p = bytes;
      X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(length));
      if (certificate != nullptr) inspect(certificate);
      X509_free(certificate);
      break;
    }
    case 2: {
      vx::pki::bio_t bio(bytes, length);
      for (int i = 0; i < 8; ++i) {
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refuse_pass_phrase, nullptr);
        if (certificate == nullptr) break;
        inspect(certificate);
        X509_free(certificate);
      }
      break;
    }
  }
  ERR_clear_error();
  return 0;
}
