/*
 * Wraps OpenSSL's digest calls so that a failure becomes an exception. A caller begins a context,
 * feeds it any number of pieces and finishes it once, or uses the one-shot form, which runs those
 * same steps.
 */
#include "ssh/kex_digest.hpp"

#include <openssl/evp.h>

#include "ssh/exception.hpp"

namespace zt::ssh::util {

namespace {

const EVP_MD* digest_of(zt::ossl::hash_type type) {
  switch (type) {
    case zt::ossl::md5:
      return EVP_md5();
    case zt::ossl::sha256:
      return EVP_sha256();
    case zt::ossl::sha512:
      return EVP_sha512();
    case zt::ossl::sha1:
      // SHA-1 shares the return after the switch, which also covers values outside the
      // enumeration, so the result is not left undefined.
      break;
  }
  return EVP_sha1();
}

}  // namespace

scoped_md_ctx_t digest_begin(zt::ossl::hash_type type) {
  scoped_md_ctx_t context = make_md_ctx();
  if (EVP_DigestInit_ex(context.get(), digest_of(type), nullptr) != 1) throw openssl_failure("EVP_DigestInit_ex");
  return context;
}

void digest_update(const scoped_md_ctx_t& context, std::string_view data) {
  if (EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) throw openssl_failure("EVP_DigestUpdate");
}

void digest_update_string(const scoped_md_ctx_t& context, std::string_view data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  // The most significant byte goes first: a size of 300 gives 00 00 01 2c.
  const unsigned char length[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  digest_update(context, std::string_view(reinterpret_cast<const char*>(length), sizeof length));
  digest_update(context, data);
}

std::string digest_finish(const scoped_md_ctx_t& context) {
  // Sized for the largest digest, then cut to the length OpenSSL reports, for example 20 for
  // SHA-1.
  std::string result(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(result.data()), &size) != 1) {
    throw openssl_failure("EVP_DigestFinal_ex");
  }
  result.resize(size);
  return result;
}

std::string digest(zt::ossl::hash_type type, std::string_view data) {
  scoped_md_ctx_t context = digest_begin(type);
  digest_update(context, data);
  return digest_finish(context);
}

}  // namespace zt::ssh::util
