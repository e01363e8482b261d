/*
 * Decides whether a certificate carries the node usage by decoding its extended key usage
 * extension and comparing each entry with an OID parsed on first use. Failure to parse that OID
 * makes every answer false.
 */
#include "vx/link/node_key_usage.hpp"

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vx::link {

namespace {

struct object_free_t {
  void operator()(ASN1_OBJECT* object) const noexcept { ASN1_OBJECT_free(object); }
};
struct usage_free_t {
  void operator()(EXTENDED_KEY_USAGE* usage) const noexcept { EXTENDED_KEY_USAGE_free(usage); }
};

// Parsed once; numeric form only, so no name lookup can map it elsewhere.
const ASN1_OBJECT* node_oid() {
  static const std::unique_ptr<ASN1_OBJECT, object_free_t> oid(
      OBJ_txt2obj(std::string(node_key_usage_oid).c_str(), 1));
  return oid.get();
}

}  // namespace

bool has_node_key_usage(const X509* certificate) {
  const ASN1_OBJECT* wanted = node_oid();
  if (wanted == nullptr || certificate == nullptr) return false;
  const int index = X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1);
  if (index < 0) return false;
  X509_EXTENSION* extension = X509_get_ext(certificate, index);
  // X509V3_EXT_d2i returns a new object that the caller must free; the extension itself still
  // belongs to the certificate.
  const std::unique_ptr<EXTENDED_KEY_USAGE, usage_free_t> usage(
      static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension)));
  // A failed decode leaves errors queued, which a later OpenSSL call could be blamed for.
  ERR_clear_error();
  if (!usage) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
    if (OBJ_cmp(sk_ASN1_OBJECT_value(usage.get(), i), wanted) == 0) return true;
  }
  return false;
}

}  // namespace vx::link
