#include "ssh/key_loader.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ssh/error.hpp"
#include "ssh/openssl_test_util.hpp"

namespace zt::ssh::util {
namespace {

using test::generate_key;

// Keys and certificates shared by the cases (RSA and DSA generation is slow).
struct fixture_t {
  EVP_PKEY* rsa = generate_key("RSA", 2048);
  EVP_PKEY* other_rsa = generate_key("RSA", 1024);
  EVP_PKEY* dsa = generate_key("DSA");
  EVP_PKEY* ec = generate_key("EC");
  X509* rsa_cert = test::make_certificate(rsa, nullptr, "rsa");
  X509* other_rsa_cert = test::make_certificate(other_rsa, nullptr, "other");
  X509* ec_cert = test::make_certificate(ec, nullptr, "ec");
  std::string rsa_pem = test::key_pem(rsa);
  std::string rsa_traditional_pem = test::key_pem(rsa, true);
  std::string dsa_pem = test::key_pem(dsa, true);
  std::string ec_pem = test::key_pem(ec);
};

const fixture_t& keys() {
  static const fixture_t instance;
  return instance;
}

template <class F>
void expect_ssh_error(int code, F f) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected SSH error " << code;
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(code)) << e.what();
  }
}

template <class F>
void expect_openssl_error(const std::string& prefix, F f) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << prefix;
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "unexpected " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix + ": ", 0), 0u) << e.what();
  }
}

TEST(key_loader, loads_rsa_keys_in_both_pem_forms) {
  for (const std::string* pem : {&keys().rsa_pem, &keys().rsa_traditional_pem}) {
    const scoped_rsa_t rsa = load_rsa_private_key(pem->data(), pem->size());
    ASSERT_NE(rsa.get(), nullptr);
    EXPECT_EQ(RSA_size(rsa.get()), 256);
    const scoped_evp_pkey_t key = load_private_key(pem->data(), pem->size());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), keys().rsa), 1);
  }
}

TEST(key_loader, loads_dsa_and_generic_keys) {
  const scoped_dsa_t dsa = load_dsa_private_key(keys().dsa_pem.data(), keys().dsa_pem.size());
  EXPECT_NE(dsa.get(), nullptr);
  const scoped_evp_pkey_t ec = load_private_key(keys().ec_pem.data(), keys().ec_pem.size());
  EXPECT_EQ(EVP_PKEY_get_base_id(ec.get()), EVP_PKEY_EC);
}

TEST(key_loader, bad_keys_give_their_errors) {
  const std::string encrypted_pkcs8 = test::key_pem(keys().rsa, false, "secret");
  const std::string encrypted_traditional = test::key_pem(keys().rsa, true, "secret");
  const std::string encrypted_dsa = test::key_pem(keys().dsa, true, "secret");
  const std::string garbage = "-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all !!\n-----END RSA PRIVATE KEY-----\n";
  const std::string not_pem = "hello world\n";
  const std::string empty;
  struct case_t {
    const std::string* pem;
    int rsa;
    int dsa;
    int generic;
  } cases[] = {
      {&encrypted_pkcs8, encrypted_private_key, encrypted_private_key, encrypted_private_key},
      {&encrypted_traditional, encrypted_private_key, encrypted_private_key, encrypted_private_key},
      {&encrypted_dsa, encrypted_private_key, encrypted_private_key, encrypted_private_key},
      {&garbage, invalid_rsa_private_key, invalid_dsa_private_key, invalid_private_key},
      {&not_pem, invalid_rsa_private_key, invalid_dsa_private_key, invalid_private_key},
      {&empty, invalid_rsa_private_key, invalid_dsa_private_key, invalid_private_key},
      {&keys().ec_pem, invalid_rsa_private_key, invalid_dsa_private_key, 0},
      {&keys().dsa_pem, invalid_rsa_private_key, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem->substr(0, 40));
    expect_ssh_error(c.rsa, [&] { load_rsa_private_key(c.pem->data(), c.pem->size()); });
    if (c.dsa != 0) expect_ssh_error(c.dsa, [&] { load_dsa_private_key(c.pem->data(), c.pem->size()); });
    if (c.generic != 0) expect_ssh_error(c.generic, [&] { load_private_key(c.pem->data(), c.pem->size()); });
  }
}

// Runs `load` in a child whose controlling terminal is a pseudo terminal, and
// returns what appeared on that terminal and the child's exit status (-1: killed).
template <class F>
std::pair<std::string, int> run_on_terminal(F load) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) _exit(load());
  EXPECT_GT(pid, 0);
  std::string shown;
  bool exited = false;
  int status = 0;
  // A child that prompts waits for an answer forever; give it a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    ssize_t n = 0;
    if (poll(&fd, 1, 50) > 0 && (fd.revents & POLLIN)) {
      char buffer[256];
      n = read(master, buffer, sizeof(buffer));
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited && n <= 0) usleep(10000);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  return {shown, exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(key_loader, encrypted_key_never_prompts_on_the_terminal) {
  const std::string encrypted = test::key_pem(keys().rsa, true, "secret");
  // The harness sees a prompt: OpenSSL's own reader asks on the terminal.
  const auto [control_shown, control_ok] = run_on_terminal([&] {
    BIO* bio = BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size()));
    PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    return 0;
  });
  EXPECT_NE(control_shown.find("pass phrase"), std::string::npos) << control_shown;

  for (auto load : {+[](const std::string& pem) { load_rsa_private_key(pem.data(), pem.size()); },
                    +[](const std::string& pem) { load_dsa_private_key(pem.data(), pem.size()); },
                    +[](const std::string& pem) { load_private_key(pem.data(), pem.size()); }}) {
    const auto [shown, ok] = run_on_terminal([&] {
      try {
        load(encrypted);
      } catch (const boost::system::system_error& e) {
        return e.code() == make_error_code(encrypted_private_key) ? 0 : 2;
      }
      return 3;
    });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(shown, "");
  }
}

TEST(key_loader, path_overloads) {
  test::temp_dir_t dir;
  const auto key_path = (dir.path() / "key.pem").string();
  const auto chain_path = (dir.path() / "chain.pem").string();
  std::ofstream(key_path) << keys().rsa_pem;
  std::ofstream(chain_path) << test::certificate_pem(keys().rsa_cert);
  const scoped_rsa_t rsa = load_rsa_private_key(key_path);
  const scoped_evp_pkey_t key = load_private_key(key_path);
  EXPECT_EQ(load_certificate_chain(rsa, chain_path).size(), 1u);
  EXPECT_EQ(load_certificate_chain(key, chain_path).size(), 1u);
  expect_ssh_error(invalid_dsa_private_key, [&] { load_dsa_private_key(key_path); });
  const std::string missing = (dir.path() / "missing.pem").string();
  expect_openssl_error("BIO_new_file: " + missing, [&] { load_private_key(missing); });
  expect_openssl_error("BIO_new_file: " + missing, [&] { load_certificate_chain(key, missing); });
}

TEST(key_loader, chains_are_read_in_file_order) {
  const std::string pem = test::certificate_pem(keys().rsa_cert) + test::certificate_pem(keys().ec_cert);
  scoped_bio_t bio = make_mem_bio(pem.data(), pem.size());
  const certificate_chain_t chain = read_pem_certificates(bio);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], test::certificate_der(keys().rsa_cert));
  EXPECT_EQ(chain[1], test::certificate_der(keys().ec_cert));
}

TEST(key_loader, certificate_reading_errors) {
  const std::string valid = test::certificate_pem(keys().rsa_cert);
  const std::string bad_body = "-----BEGIN CERTIFICATE-----\nMIIBzzCCAXagAwIBAgIBATAKBggqhkjOPQQDAjAP\n-----END CERTIFICATE-----\n";
  struct case_t {
    std::string pem;
    int chain_error;       // read_pem_certificates
    int store_error;       // load_x509_store; 0: loads
    int store_size;
  } cases[] = {
      {"", empty_certificate_chain, 0, 0},
      {"no pem here\n", empty_certificate_chain, 0, 0},
      {bad_body, invalid_x509_certificate, invalid_x509_certificate, 0},
      {valid + bad_body, invalid_x509_certificate, invalid_x509_certificate, 0},
      {valid + "trailing text\n", 0, 0, 1},
      {valid + valid, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem);
    scoped_bio_t bio = make_mem_bio(c.pem.data(), c.pem.size());
    if (c.chain_error != 0)
      expect_ssh_error(c.chain_error, [&] { read_pem_certificates(bio); });
    else
      EXPECT_FALSE(read_pem_certificates(bio).empty());
    if (c.store_error != 0) {
      expect_ssh_error(c.store_error, [&] { load_x509_store(c.pem.data(), c.pem.size()); });
    } else {
      const scoped_x509_store_t store = load_x509_store(c.pem.data(), c.pem.size());
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
      EXPECT_EQ(sk_X509_OBJECT_num(objects), c.store_size);
    }
  }
}

TEST(key_loader, chain_must_match_the_key) {
  const scoped_rsa_t rsa = load_rsa_private_key(keys().rsa_pem.data(), keys().rsa_pem.size());
  const scoped_evp_pkey_t key = load_private_key(keys().rsa_pem.data(), keys().rsa_pem.size());
  const std::string own = test::certificate_pem(keys().rsa_cert);
  const std::string other = test::certificate_pem(keys().other_rsa_cert);
  const std::string ec = test::certificate_pem(keys().ec_cert);

  EXPECT_EQ(load_certificate_chain(rsa, own.data(), own.size()).size(), 1u);
  const std::string chain = own + other;
  EXPECT_EQ(load_certificate_chain(key, chain.data(), chain.size()).size(), 2u);
  // Only the first certificate counts.
  const std::string other_first = other + own;
  expect_ssh_error(rsa_key_pair_mismatch, [&] { load_certificate_chain(rsa, other_first.data(), other_first.size()); });
  expect_ssh_error(key_pair_mismatch, [&] { load_certificate_chain(key, other_first.data(), other_first.size()); });
  expect_ssh_error(no_rsa_public_key, [&] { load_certificate_chain(rsa, ec.data(), ec.size()); });
  expect_ssh_error(key_pair_mismatch, [&] { load_certificate_chain(key, ec.data(), ec.size()); });
  expect_ssh_error(empty_certificate_chain, [&] { load_certificate_chain(rsa, "", 0); });
  expect_ssh_error(empty_certificate_chain, [&] { load_certificate_chain(key, "", 0); });
}

TEST(key_loader, der_certificates_and_stores) {
  const std::string der = test::certificate_der(keys().rsa_cert);
  const scoped_x509_t cert = parse_der_certificate(der);
  EXPECT_EQ(X509_cmp(cert.get(), keys().rsa_cert), 0);
  const scoped_x509_store_t store = load_x509_store_der(der);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);
  expect_openssl_error("d2i_X509", [&] { parse_der_certificate("garbage"); });
  expect_openssl_error("d2i_X509", [&] { load_x509_store_der(""); });
}

TEST(key_loader, store_verifies_a_certificate_it_holds) {
  const std::string pem = test::certificate_pem(keys().rsa_cert) + test::certificate_pem(keys().ec_cert);
  const scoped_x509_store_t store = load_x509_store(pem.data(), pem.size());
  const scoped_x509_store_ctx_t ctx = make_x509_store_ctx();
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), keys().ec_cert, nullptr), 1);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace
}  // namespace zt::ssh::util
