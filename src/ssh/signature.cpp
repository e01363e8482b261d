// "ssh-rsa" and "ssh-dss" sign with the legacy RSA and DSA objects.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/signature.hpp"

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "ssh/exception.hpp"

namespace zt::ssh::util {

// Hashes data with SHA-1 and signs the digest with an RSA, DSA or generic EVP key. Hashing runs in
// three steps: a context is begun, fed and finished, and a caller with several pieces can feed the
// begun context itself. Each signer goes through all three steps and hands the finished digest to
// OpenSSL. A failed OpenSSL call becomes an exception, so a returned value is a complete result.
scoped_md_ctx_t sha1_begin() {
  scoped_md_ctx_t ctx(EVP_MD_CTX_new());
  if (!ctx) throw openssl_failure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw openssl_failure("EVP_DigestInit_ex");
  return ctx;
}

scoped_md_ctx_t sha1_context(std::string_view data) {
  scoped_md_ctx_t ctx = sha1_begin();
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) throw openssl_failure("EVP_DigestUpdate");
  return ctx;
}

// Finalizes the context although it is passed as const, since the const covers the handle and not
// what it points to. Afterwards the context takes no more data until it is initialised again.
std::string sha1_finish(const scoped_md_ctx_t& ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw openssl_failure("EVP_DigestFinal_ex");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string rsa_sign_sha1(const scoped_rsa_t& key, std::string_view data) {
  const std::string digest = sha1_finish(sha1_context(data));
  // RSA_sign writes up to RSA_size bytes, 256 for a 2048-bit key, so the buffer must have that
  // size beforehand.
  std::string signature(static_cast<std::size_t>(RSA_size(key.get())), '\0');
  unsigned int length = 0;
  if (RSA_sign(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<unsigned>(digest.size()),
               reinterpret_cast<unsigned char*>(signature.data()), &length, key.get()) != 1)
    throw openssl_error("RSA_sign", ERR_get_error());
  signature.resize(length);
  return signature;
}

scoped_dsa_sig_t dsa_sign_sha1(const scoped_dsa_t& key, std::string_view data) {
  const std::string digest = sha1_finish(sha1_context(data));
  DSA_SIG* signature = DSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()),
                                   static_cast<int>(digest.size()), key.get());
  if (signature == nullptr) throw openssl_error("DSA_do_sign", ERR_get_error());
  // DSA_do_sign hands ownership to the caller, hence the freeing deleter.
  return scoped_dsa_sig_t(signature, scoped_dsa_sig_t::free_deleter);
}

std::string evp_sign_sha1(const scoped_evp_pkey_t& key, std::string_view data) {
  const std::string digest = sha1_finish(sha1_context(data));
  const scoped_md_ctx_t ctx = make_md_ctx();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw openssl_error("EVP_DigestSignInit", ERR_get_error());
  const auto* message = reinterpret_cast<const unsigned char*>(digest.data());
  std::size_t length = 0;
  // A null output only asks for the size needed; nothing is signed yet.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message, digest.size()) != 1)
    throw openssl_error("EVP_DigestSign", ERR_get_error());
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, message,
                     digest.size()) != 1)
    throw openssl_error("EVP_DigestSign", ERR_get_error());
  // The first length is an upper bound; the second call stores the real one, which can be shorter.
  signature.resize(length);
  return signature;
}

}  // namespace zt::ssh::util
