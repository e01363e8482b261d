/*
 * Checks the owning handles around OpenSSL objects: who frees an object, when, and with which
 * deleter. Counting deleters and raw pointers saved beforehand let the tests follow ownership
 * through moves, swaps and a hand-over to a certificate stack. The factory helpers are checked for
 * usable objects and for an error text that names the file. The last test covers library
 * initialization, with log lines captured through a handler.
 */
#include "ssh/openssl_handle.hpp"

#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <gtest/gtest.h>

#include "ssh/log.hpp"
#include "ssh/openssl_test_util.hpp"

namespace zt::ssh::util {
namespace {

TEST(openssl_handle, default_constructors_create_objects) {
  EXPECT_NE(scoped_rsa_t().get(), nullptr);
  EXPECT_NE(scoped_dsa_sig_t().get(), nullptr);
  EXPECT_NE(scoped_dsa_t().get(), nullptr);
  EXPECT_NE(scoped_x509_t().get(), nullptr);
  EXPECT_NE(scoped_evp_pkey_t().get(), nullptr);
  EXPECT_NE(scoped_x509_store_t().get(), nullptr);
  EXPECT_NE(scoped_x509_crl_t().get(), nullptr);
  EXPECT_NE(scoped_x509_crl_stack_t().get(), nullptr);
}

TEST(openssl_handle, deleter_runs_once_and_not_for_moved_from_handles) {
  int deleted = 0;
  RSA* raw = RSA_new();
  {
    scoped_rsa_t a(raw, [&](RSA* p) {
      ++deleted;
      RSA_free(p);
    });
    scoped_rsa_t b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.get(), raw);
    // This handle already owns an RSA object of its own. The assignment replaces it, and since
    // that object has a different deleter it does not add to the count.
    scoped_rsa_t c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(openssl_handle, null_deleter_leaves_the_object_alive) {
  X509* raw = X509_new();
  { scoped_x509_t borrowed(raw, scoped_x509_t::null_deleter); }
  // Still ours: this would be a double free otherwise (the sanitizer build checks).
  EXPECT_EQ(X509_set_version(raw, 2), 1);
  X509_free(raw);
}

TEST(openssl_handle, swap_exchanges_pointer_and_deleter) {
  int deleted_a = 0, deleted_b = 0;
  X509* raw_a = X509_new();
  X509* raw_b = X509_new();
  {
    scoped_x509_t a(raw_a, [&](X509* p) { ++deleted_a, X509_free(p); });
    scoped_x509_t b(raw_b, [&](X509* p) { ++deleted_b, X509_free(p); });
    a.swap(b);
    EXPECT_EQ(a.get(), raw_b);
    EXPECT_EQ(b.get(), raw_a);
  }
  EXPECT_EQ(deleted_a, 1);
  EXPECT_EQ(deleted_b, 1);
}

TEST(openssl_handle, address_fills_the_handle) {
  // Starts out null, unlike a default-constructed handle, so the write through address() has no
  // earlier object to replace.
  scoped_evp_pkey_t key(nullptr, scoped_evp_pkey_t::free_deleter);
  *key.address() = test::generate_key("EC");
  EXPECT_NE(key.get(), nullptr);
}

TEST(openssl_handle, push_certificate_hands_over_ownership) {
  scoped_x509_stack_t stack = make_x509_stack();
  scoped_x509_t certificate;
  // Saved before the move, because the handle is null afterwards and the stack's entry needs
  // something to be compared with.
  X509* raw = certificate.get();
  push_certificate(stack, std::move(certificate));
  EXPECT_EQ(certificate.get(), nullptr);
  ASSERT_EQ(sk_X509_num(stack.get()), 1);
  EXPECT_EQ(sk_X509_value(stack.get(), 0), raw);
}

TEST(openssl_handle, factories) {
  const std::string text = "hello";
  scoped_bio_t bio = make_mem_bio(text.data(), text.size());
  // BIO_read adds no terminator; the zeroed bytes after the five it reads end the string for the
  // comparison below.
  char buffer[8] = {};
  EXPECT_EQ(BIO_read(bio.get(), buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_NE(make_cipher_ctx().get(), nullptr);
  EXPECT_NE(make_x509_store_ctx().get(), nullptr);
  EXPECT_NE(make_bn_ctx().get(), nullptr);
  EXPECT_NE(make_md_ctx().get(), nullptr);
  scoped_x509_stack_t empty(nullptr);  // freeing a null stack does nothing
}

TEST(openssl_handle, open_file_bio_names_the_path) {
  try {
    open_file_bio("/nonexistent/key.pem");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests for a prefix. The rest of the message is the reason for the
    // failure and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("BIO_new_file: /nonexistent/key.pem: ", 0), 0u) << e.what();
  }
}

TEST(openssl_init, logs_once) {
  std::vector<std::string> lines;
  set_log_level(log_general, 2);
  set_log_handler([&](const std::string& line) { lines.push_back(line); });
  openssl_init();
  openssl_init();
  // The handler refers to the local vector, so it must be removed before the test returns.
  set_log_handler(nullptr);
  set_log_level(log_general, 0);
  EXPECT_LE(lines.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"OpenSSL initialized"});
  EXPECT_NE(EVP_get_digestbyname("SHA1"), nullptr);
}

}  // namespace
}  // namespace zt::ssh::util
