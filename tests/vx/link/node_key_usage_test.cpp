/*
 * Checks has_node_key_usage, which says whether a certificate's extended key usage lists the node
 * OID. Certificates from the test PKI cover the ordinary cases; make_certificate builds the rest
 * in memory, either from a usage list in OpenSSL's configuration syntax or from raw bytes that
 * need not decode. The answer concerns the extension alone, so dates, issuer and signature play no
 * part in the expected results.
 */
#include "vx/link/node_key_usage.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vx/link/link_test_util.hpp"  // tests/vx/link

namespace vx::link {
namespace {

struct x509_free_t {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using x509_ptr = std::unique_ptr<X509, x509_free_t>;

// Gives an empty pointer when no certificate can be read from the PEM data, so callers assert on
// it before use.
x509_ptr read_certificate(const std::string& name) {
  BIO* bio = BIO_new_file(test::pki_file(name).c_str(), "r");
  x509_ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

TEST(node_key_usage, test_pki_certificates) {
  const struct {
    const char* name;
    bool node;
  } cases[] = {
      {"gost-node.crt", true},        {"gost-expired.crt", true},  // dates are the chain check's business
      {"gost-ca2-node.crt", true},    {"gost-int-node.crt", true},
      {"gost-leaf.crt", false},       // no extended key usage at all
      {"gost-eku-other.crt", false},  // serverAuth and clientAuth only
      {"gost-ca.crt", false},         {"gost-int.crt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const x509_ptr certificate = read_certificate(c.name);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(has_node_key_usage(certificate.get()), c.node);
  }
}

// A self-signed RSA certificate with the given extended key usage (none when empty).
x509_ptr make_certificate(const std::string& usage, const std::string& raw_extension = {}) {
  // Generated on the first call and reused, since key generation is slow. The cast matters: the
  // function is variadic and reads the RSA size as a size_t.
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  x509_ptr certificate(X509_new());
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key);
  if (!usage.empty()) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, usage.c_str());
    EXPECT_NE(extension, nullptr) << usage;
    // Adding copies the extension, so the original is still freed below; -1 appends it after those
    // already present.
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (!raw_extension.empty()) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The bytes become the extension's value as they are, without a check, which is how broken
    // encodings get into a certificate.
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(raw_extension.data()),
                          static_cast<int>(raw_extension.size()));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, value);
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
  }
  // Signing comes last because the signature covers the extensions.
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

TEST(node_key_usage, oids_compare_as_objects) {
  // The cases put the OID alone, last and first in the list, then try near misses. Appending "0"
  // changes the last number and ".1" names a child; a comparison by prefix would accept both.
  const std::string node(node_key_usage_oid);
  const struct {
    std::string usage;
    bool node;
  } cases[] = {
      {node, true},
      {"serverAuth," + node, true},
      {node + ",clientAuth", true},
      {"serverAuth,clientAuth,codeSigning," + node, true},
      {"serverAuth", false},
      // Equal in their first 31 characters, which a 32-byte text buffer keeps.
      {node.substr(0, 31), false},
      {node.substr(0, 31) + "9", false},
      {"2.25.79486160428443722155641489537096701155", false},
      {node + "0", false},
      {node + ".1", false},
      {"2.25", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const x509_ptr certificate = make_certificate(c.usage);
    EXPECT_EQ(has_node_key_usage(certificate.get()), c.node);
  }
}

// None of these may throw or count as a yes: no extension, bytes that do not decode, and an empty
// list. Raw values are given with explicit lengths, as a zero byte would otherwise end the string
// early.
TEST(node_key_usage, missing_or_undecodable_extension_is_no) {
  EXPECT_FALSE(has_node_key_usage(make_certificate("").get()));
  EXPECT_FALSE(has_node_key_usage(make_certificate("", std::string("\x30\x05\x06\x03", 4)).get()));
  EXPECT_FALSE(has_node_key_usage(make_certificate("", "garbage").get()));
  // An empty sequence decodes and lists nothing.
  EXPECT_FALSE(has_node_key_usage(make_certificate("", std::string("\x30\x00", 2)).get()));
  // A null certificate is valid input and gets the same answer as one without the usage.
  EXPECT_FALSE(has_node_key_usage(nullptr));
}

TEST(node_key_usage, only_the_first_extension_counts) {
  // A second extended key usage extension is not looked at.
  const std::string node(node_key_usage_oid);
  x509_ptr certificate = make_certificate("serverAuth");
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, node.c_str());
  // Appended behind the existing serverAuth extension, so the node OID is present in the
  // certificate but only in second place. This happens after signing, which does not matter as
  // nothing here verifies the signature.
  X509_add_ext(certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  EXPECT_FALSE(has_node_key_usage(certificate.get()));
}

}  // namespace
}  // namespace vx::link
