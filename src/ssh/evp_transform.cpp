#include "ssh/evp_transform.hpp"

#include "ssh/cleanse.hpp"
#include "ssh/exception.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace zt::ssh::transport::cipher {

namespace {

// Leaves nothing of the key material behind, however the constructor ends.
struct key_wiper_t {
  std::string& key;
  std::string& iv;
  ~key_wiper_t() {
    util::cleanse(key);
    util::cleanse(iv);
  }
};

}  // namespace

evp_transform_t::evp_transform_t(const EVP_CIPHER* cipher, bool encrypt, std::string&& key, std::string&& iv)
    : context_(util::make_cipher_ctx()), step_(static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher))) {
  const key_wiper_t wiper{key, iv};
  if (key.size() < static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      iv.size() < static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    throw std::invalid_argument("cipher key or IV too short");
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (encrypt) {
    if (EVP_EncryptInit_ex(context_.get(), cipher, nullptr, k, v) != 1) {
      throw openssl_error("EVP_EncryptInit", ERR_get_error());
    }
  } else {
    if (EVP_DecryptInit_ex(context_.get(), cipher, nullptr, k, v) != 1) {
      throw openssl_error("EVP_DecryptInit", ERR_get_error());
    }
  }
  if (step_ == 0) {
    step_ = 1;
  }
}

void evp_transform_t::apply(void* data, std::size_t size) {
  std::size_t whole = size - size % step_;
  auto* p = static_cast<unsigned char*>(data);
  while (whole != 0) {
    // EVP_Cipher takes an unsigned int; a packet is far smaller, but keep
    // any caller's size honest.
    auto chunk = static_cast<unsigned int>(std::min<std::size_t>(whole, UINT_MAX - UINT_MAX % 32));
    // Provider ciphers report the count done, legacy ones 1; failure is 0 or -1.
    if (EVP_Cipher(context_.get(), p, p, chunk) <= 0) {
      throw openssl_error("EVP_Cipher", ERR_get_error());
    }
    p += chunk;
    whole -= chunk;
  }
}

}  // namespace zt::ssh::transport::cipher
