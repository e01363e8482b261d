/*
 * Makes the material the SSH tests need: keys, certificates, their PEM and DER text, and a
 * directory that removes itself. Keys and certificates come back as raw OpenSSL pointers that the
 * caller has to free, while the text helpers return plain strings and leave their argument alive.
 * Key and PEM writers go through a memory BIO that bio_text empties and frees. File and shell
 * helpers serve tests that run outside programs.
 */
#pragma once

#include "support/source_tree.hpp"
// Keys, certificates and temporary directories made at test time, in process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zt::ssh::test {

// The second argument counts for RSA alone, where 0 means 2048 bits; EC keys are on P-256 and DSA
// keys use 1024 and 160 bits whatever it is. The caller owns the result.
inline EVP_PKEY* generate_key(const char* type, int bits_or_curve = 0) {
  EVP_PKEY* key = nullptr;
  const std::string name = type;
  if (name == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits_or_curve ? bits_or_curve : 2048));
  } else if (name == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (name == "DSA") {
    // DSA takes two stages: domain parameters are generated first, then a key from them. The
    // parameters can be freed afterwards because the key stands on its own.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
  }
  // Reached with null both for an unknown type name and for a failed generation.
  if (key == nullptr) throw std::runtime_error(std::string("cannot generate ") + type);
  return key;
}

// Takes ownership of the BIO. The data pointer refers to the BIO's own memory, so the text is
// copied before the free.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// PKCS #8, or the traditional per-type form; encrypted with `pass` when not empty.
inline std::string key_pem(EVP_PKEY* key, bool traditional = false, const std::string& pass = {}) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher makes OpenSSL write the key unencrypted and ignore the passphrase arguments.
  const EVP_CIPHER* cipher = pass.empty() ? nullptr : EVP_aes_128_cbc();
  auto* kstr = reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data()));
  const int klen = static_cast<int>(pass.size());
  const int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio, key, cipher, kstr, klen, nullptr, nullptr)
                             : PEM_write_bio_PrivateKey(bio, key, cipher, kstr, klen, nullptr, nullptr);
  if (ok != 1) throw std::runtime_error("cannot write key");
  return bio_text(bio);
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when null).
inline X509* make_certificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key = nullptr, const char* cn = "test") {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so a small clock difference does not make it not yet valid, until an
  // hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, subject_key);
  // Signing comes last because the signature covers the fields set above. The function returns the
  // signature's size, so zero or less means failure.
  if (X509_sign(cert, issuer_key ? issuer_key : subject_key, EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign certificate");
  return cert;
}

inline std::string certificate_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

inline std::string certificate_der(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

class temp_dir_t {
 public:
  temp_dir_t() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the string holds the
    // real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zt-ssh-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~temp_dir_t() {
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same directory.
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path source_dir() { return vx::test::source_dir(); }

inline std::string read_file(const std::filesystem::path& path) {
  std::string text;
  // A file that cannot be opened gives empty text, not an error, so a caller can poll a log that
  // does not exist yet.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Runs a shell command and returns its standard output; throws when it fails.
inline std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen: " + command);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose returns the wait status, so this catches a non-zero exit code as well as death by
  // signal.
  if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

}  // namespace zt::ssh::test
