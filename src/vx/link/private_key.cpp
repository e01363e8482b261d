/*
 * Owns or borrows an OpenSSL key, the difference lying only in the deleter chosen by the
 * constructor. Moves carry the key and its deleter together and leave null behind, so a key is
 * released once.
 */
#include "vx/link/private_key.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "vx/link/bio.hpp"
#include "vx/link/openssl_check.hpp"

namespace vx::pki::x509 {

namespace {

void free_key(EVP_PKEY* key) { EVP_PKEY_free(key); }
// For borrowed keys: the release steps run as usual but free nothing.
void keep_key(EVP_PKEY*) {}

// Without a callback OpenSSL would ask on the controlling terminal and block
// the event loop until somebody types; this one answers "no pass phrase".
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

EVP_PKEY* read_key(const bio_t& bio) {
  // Drops stale errors, so that what is queued afterwards comes from this read.
  ERR_clear_error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr);
  openssl_check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_new();
  openssl_check(key != nullptr, "EVP_PKEY_new");
  return key;
}

}  // namespace

private_key_t::private_key_t() : deleter_(free_key), key_(new_key()) {}

private_key_t::private_key_t(const std::string& path) : deleter_(free_key), key_(read_key(bio_t(path, "r"))) {}

private_key_t::private_key_t(const void* pem, std::size_t size)
    : deleter_(free_key), key_(read_key(bio_t(pem, size))) {}

private_key_t::private_key_t(EVP_PKEY* key, adopt_t) noexcept : deleter_(free_key), key_(key) {}

private_key_t::private_key_t(EVP_PKEY* key, borrow_t) noexcept : deleter_(keep_key), key_(key) {}

private_key_t::private_key_t(private_key_t&& other) noexcept
    : deleter_(std::move(other.deleter_)), key_(std::exchange(other.key_, nullptr)) {}

private_key_t& private_key_t::operator=(private_key_t&& other) noexcept {
  if (this != &other) {
    // The old key must go through its own deleter before that is overwritten.
    if (key_ != nullptr && deleter_) deleter_(key_);
    deleter_ = std::move(other.deleter_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

private_key_t::~private_key_t() {
  if (key_ != nullptr && deleter_) deleter_(key_);
}

// The deleter stays, so the new key is owned or borrowed as the previous one was. Passing the key
// already held releases nothing.
void private_key_t::reset(EVP_PKEY* key) noexcept {
  EVP_PKEY* const previous = std::exchange(key_, key);
  if (previous != nullptr && previous != key && deleter_) deleter_(previous);
}

// new_key() runs first: if it throws, the held key is untouched.
void private_key_t::renew() { reset(new_key()); }

void private_key_t::write(const std::string& path) const {
  // Masks a new file's usual 0666 down to 0600. The umask belongs to the whole process, so it is
  // put back right after the open, whether that succeeds or throws.
  const mode_t previous = ::umask(0177);
  // Optional, so that it can be opened inside the try block and used after it.
  std::optional<bio_t> bio;
  try {
    bio.emplace(path, "w");
  } catch (...) {
    ::umask(previous);
    throw;
  }
  ::umask(previous);
  ERR_clear_error();
  // The first null is the cipher: with none, the PEM is written unencrypted and no pass phrase is
  // needed.
  openssl_check(PEM_write_bio_PrivateKey(bio->get(), key_, nullptr, nullptr, 0, nullptr, nullptr) == 1,
                "PEM_write_bio_PrivateKey");
}

}  // namespace vx::pki::x509
