// The RSA and DSA loaders hand out the legacy key objects the host keys use.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/key_loader.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/system/system_error.hpp>

#include "ssh/error.hpp"
#include "ssh/exception.hpp"

namespace zt::ssh::util {

namespace {

// Being [[noreturn]], this can end read_key() without a return value after it.
[[noreturn]] void fail(int code) { throw boost::system::system_error(make_error_code(code)); }

// Records that OpenSSL wanted a pass phrase and refuses to give one, so the
// read fails instead of prompting on the terminal.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // OpenSSL takes a negative length as a callback failure, whereas 0 could pass for an empty pass
  // phrase.
  return -1;
}

// Runs one of the PEM_read_bio_* functions and passes ownership of the key to the caller, who
// wraps it in a handle at once. OpenSSL hands `&asked` back to refuse_passphrase(), so after a
// failure the flag tells a protected key from input that is not a usable key, which throws
// `invalid`.
template <class T, class Reader>
T* read_key(BIO* bio, Reader reader, int invalid) {
  ERR_clear_error();
  bool asked = false;
  T* key = reader(bio, nullptr, refuse_passphrase, &asked);
  if (key != nullptr) return key;
  // The reason is now carried by the exception, and entries left in this thread's OpenSSL queue
  // could be mistaken for a later call's error.
  ERR_clear_error();
  fail(asked ? encrypted_private_key : invalid);
}

scoped_rsa_t rsa_from(scoped_bio_t bio) {
  return scoped_rsa_t(read_key<RSA>(bio.get(), PEM_read_bio_RSAPrivateKey, invalid_rsa_private_key),
                      scoped_rsa_t::free_deleter);
}

scoped_dsa_t dsa_from(scoped_bio_t bio) {
  return scoped_dsa_t(read_key<DSA>(bio.get(), PEM_read_bio_DSAPrivateKey, invalid_dsa_private_key),
                      scoped_dsa_t::free_deleter);
}

scoped_evp_pkey_t pkey_from(scoped_bio_t bio) {
  return scoped_evp_pkey_t(read_key<EVP_PKEY>(bio.get(), PEM_read_bio_PrivateKey, invalid_private_key),
                           scoped_evp_pkey_t::free_deleter);
}

// ERR_get_error() takes the oldest entry, so the queue must be cleared before reading starts; a
// stale entry would hide the real reason. An empty queue yields 0, which does not count as the
// end.
bool end_of_pem() {
  // Only the reason counts: running out of input shows up as "no start line".
  const bool end = ERR_GET_REASON(ERR_get_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return end;
}

// A null handle means either the end of input or a bad certificate; end_of_pem() has to be asked
// before anything else touches the error queue.
scoped_x509_t read_next_certificate(BIO* bio) {
  bool asked = false;
  return scoped_x509_t(PEM_read_bio_X509(bio, nullptr, refuse_passphrase, &asked), scoped_x509_t::free_deleter);
}

// The chain must not be empty, which read_pem_certificates() ensures by throwing.
// X509_get_pubkey() returns a counted reference, so the key outlives the parsed leaf.
scoped_evp_pkey_t leaf_public_key(const certificate_chain_t& chain) {
  const scoped_x509_t leaf = parse_der_certificate(chain.front());
  EVP_PKEY* key = X509_get_pubkey(leaf.get());
  if (key == nullptr) throw openssl_error("X509_get_pubkey", ERR_get_error());
  return scoped_evp_pkey_t(key, scoped_evp_pkey_t::free_deleter);
}

certificate_chain_t chain_for(const scoped_rsa_t& key, scoped_bio_t bio) {
  certificate_chain_t chain = read_pem_certificates(bio);
  const scoped_evp_pkey_t public_key = leaf_public_key(chain);
  // The get1 call gives a reference of its own, or null when the certificate holds another kind of
  // key. That null is reported as no_rsa_public_key, and the error it queued is dropped first.
  const scoped_rsa_t rsa(EVP_PKEY_get1_RSA(public_key.get()), scoped_rsa_t::free_deleter);
  ERR_clear_error();
  if (rsa.get() == nullptr) fail(no_rsa_public_key);
  // RSA_get0_key() lends these numbers without giving them away: they must not be freed, and they
  // last only as long as `rsa` and `key`.
  const BIGNUM *n, *e, *key_n, *key_e;
  RSA_get0_key(rsa.get(), &n, &e, nullptr);
  RSA_get0_key(key.get(), &key_n, &key_e, nullptr);
  // Modulus and public exponent together make up the RSA public key, so both must agree.
  if (key_n == nullptr || key_e == nullptr || BN_cmp(n, key_n) != 0 || BN_cmp(e, key_e) != 0)
    fail(rsa_key_pair_mismatch);
  return chain;
}

certificate_chain_t chain_for(const scoped_evp_pkey_t& key, scoped_bio_t bio) {
  certificate_chain_t chain = read_pem_certificates(bio);
  const scoped_evp_pkey_t public_key = leaf_public_key(chain);
  // EVP_PKEY_eq() returns 0 for different keys and negative values for different types or
  // unsupported comparisons, so only 1 is a match.
  const bool same = EVP_PKEY_eq(public_key.get(), key.get()) == 1;
  ERR_clear_error();
  if (!same) fail(key_pair_mismatch);
  return chain;
}

// The store takes its own reference to the certificate, so callers may let their handle go
// afterwards.
void add_to_store(X509_STORE* store, X509* certificate) {
  if (X509_STORE_add_cert(store, certificate) != 1) throw openssl_error("X509_STORE_add_cert", ERR_get_error());
}

}  // namespace

scoped_rsa_t load_rsa_private_key(const void* pem, std::size_t size) { return rsa_from(make_mem_bio(pem, size)); }
scoped_rsa_t load_rsa_private_key(const std::string& path) { return rsa_from(open_file_bio(path)); }
scoped_dsa_t load_dsa_private_key(const void* pem, std::size_t size) { return dsa_from(make_mem_bio(pem, size)); }
scoped_dsa_t load_dsa_private_key(const std::string& path) { return dsa_from(open_file_bio(path)); }
scoped_evp_pkey_t load_private_key(const void* pem, std::size_t size) { return pkey_from(make_mem_bio(pem, size)); }
scoped_evp_pkey_t load_private_key(const std::string& path) { return pkey_from(open_file_bio(path)); }

certificate_chain_t read_pem_certificates(scoped_bio_t& bio) {
  // Starts with an empty queue, so that end_of_pem() sees only what this loop's reads leave there.
  ERR_clear_error();
  certificate_chain_t chain;
  for (;;) {
    const scoped_x509_t certificate = read_next_certificate(bio.get());
    if (certificate.get() == nullptr) {
      // One unreadable certificate fails the whole load, even after good ones were collected.
      if (!end_of_pem()) fail(invalid_x509_certificate);
      if (chain.empty()) fail(empty_certificate_chain);
      return chain;
    }
    // With a null output i2d_X509() only measures, which gives the size of the buffer for the
    // second call.
    const int length = i2d_X509(certificate.get(), nullptr);
    if (length < 0) throw openssl_error("i2d_X509", ERR_get_error());
    std::string der(static_cast<std::size_t>(length), '\0');
    // i2d_X509() moves this pointer past the bytes it writes, so it has to be a separate variable
    // from the string's own data pointer.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate.get(), &out) != length) throw openssl_error("i2d_X509", ERR_get_error());
    chain.push_back(std::move(der));
  }
}

certificate_chain_t load_certificate_chain(const scoped_rsa_t& key, const void* pem, std::size_t size) {
  return chain_for(key, make_mem_bio(pem, size));
}
certificate_chain_t load_certificate_chain(const scoped_rsa_t& key, const std::string& path) {
  return chain_for(key, open_file_bio(path));
}
certificate_chain_t load_certificate_chain(const scoped_evp_pkey_t& key, const void* pem, std::size_t size) {
  return chain_for(key, make_mem_bio(pem, size));
}
certificate_chain_t load_certificate_chain(const scoped_evp_pkey_t& key, const std::string& path) {
  return chain_for(key, open_file_bio(path));
}

scoped_x509_t parse_der_certificate(std::string_view der) {
  // d2i_X509() advances the pointer it is given; this local copy takes the change.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (certificate == nullptr) throw openssl_error("d2i_X509", ERR_get_error());
  return scoped_x509_t(certificate, scoped_x509_t::free_deleter);
}

scoped_x509_store_t load_x509_store(const void* pem, std::size_t size) {
  scoped_x509_store_t store;
  scoped_bio_t bio = make_mem_bio(pem, size);
  ERR_clear_error();
  for (;;) {
    const scoped_x509_t certificate = read_next_certificate(bio.get());
    if (certificate.get() == nullptr) {
      // The end of input is accepted even when nothing was added, unlike in
      // read_pem_certificates().
      if (!end_of_pem()) fail(invalid_x509_certificate);
      return store;
    }
    add_to_store(store.get(), certificate.get());
  }
}

scoped_x509_store_t load_x509_store_der(std::string_view der) {
  const scoped_x509_t certificate = parse_der_certificate(der);
  scoped_x509_store_t store;
  add_to_store(store.get(), certificate.get());
  return store;
}

}  // namespace zt::ssh::util
