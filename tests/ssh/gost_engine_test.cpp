/*
 * Runs gost_engine_t against the real "gost" engine of OpenSSL, so the engine and the openssl
 * command must be installed. The first tests show that our digests take the place of the engine's
 * own while the object lives and that the originals return afterwards. Others compare the hash
 * with the command's output, look into the private digest contexts and try the MAC. The last group
 * uses generated certificates and keys, with the engine held by the fixture. A plain_engine_t
 * records what is installed at that moment, so it has to be created before any gost_engine_t.
 */
#include "ssh/gost_engine.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ssh/key_loader.hpp"
#include "ssh/openssl_test_util.hpp"
#include "ssh/signature.hpp"
#include "support/test_pki.hpp"

namespace zt::ssh::util {
namespace {

constexpr int hash_nid = 809;
constexpr int mac_nid = 815;
constexpr int md_ctrl_set_key = EVP_MD_CTRL_ALG_CTRL + 4;  // the engine's "set MAC key"

// The engine as OpenSSL has it without our object: its own digests and selector.
struct plain_engine_t {
  plain_engine_t() {
    // Makes OpenSSL's dynamic loader available, through which ENGINE_by_id can find an engine that
    // is a shared library. If that fails, engine stays null and the tests assert on it.
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    engine = ENGINE_by_id("gost");
    if (engine == nullptr) return;
    selector = ENGINE_get_digests(engine);
    hash = ENGINE_get_digest(engine, hash_nid);
    mac = ENGINE_get_digest(engine, mac_nid);
  }
  ~plain_engine_t() {
    // Gives back the structural reference that ENGINE_by_id returned.
    if (engine != nullptr) ENGINE_free(engine);
  }
  ENGINE* engine = nullptr;
  ENGINE_DIGESTS_PTR selector = nullptr;
  const EVP_MD* hash = nullptr;
  const EVP_MD* mac = nullptr;
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a negative char, a byte like 0xab would give a negative index.
  // Here it gives 10 and 11, so "ab".
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Hashes the data, or computes a MAC when a key is given. Any failing step gives an empty string,
// which the callers notice by its size or value, and the context is freed either way.
std::string digest(const EVP_MD* md, const std::string& data, const std::string& key = {}) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  // The order is fixed: initialising sets up the context, the key has to be in place before the
  // first data, and && stops at the first failure.
  if (EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
      (key.empty() || EVP_MD_CTX_ctrl(ctx, md_ctrl_set_key, static_cast<int>(key.size()),
                                      const_cast<char*>(key.data())) > 0) &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1) {
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, buffer, &length) == 1) out.assign(reinterpret_cast<char*>(buffer), length);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// What the stock openssl command prints for md_gost94 of `data`.
std::string openssl_dgst(const std::string& data) {
  test::temp_dir_t dir;
  const auto path = dir.path() / "data";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  const std::string out =
      test::run_command("openssl dgst -engine gost -md_gost94 -r '" + path.string() + "' 2>/dev/null");
  // With -r the digest comes first, followed by a space and the file name. If the command fails,
  // its error text is thrown away and the result is likely empty, which the caller's check for 64
  // characters catches.
  return out.substr(0, out.find(' '));
}

TEST(gost_engine, selector_hands_out_our_digests_while_it_exists) {
  plain_engine_t plain;
  ASSERT_NE(plain.engine, nullptr);
  {
    // Lives in its own block, so that its destructor has run before the checks below look for the
    // original digests.
    gost_engine_t engine;
    EXPECT_NE(engine.hash_digest(), plain.hash);
    EXPECT_NE(engine.mac_digest(), plain.mac);
    // Asks through the other object's pointer, which shows that the replacement took place in the
    // shared ENGINE and not just in ours.
    EXPECT_EQ(ENGINE_get_digest(plain.engine, hash_nid), engine.hash_digest());
    EXPECT_EQ(ENGINE_get_digest(plain.engine, mac_nid), engine.mac_digest());
    EXPECT_NE(ENGINE_get_digests(plain.engine), plain.selector);
    EXPECT_EQ(EVP_MD_get_size(engine.hash_digest()), 32);
    EXPECT_EQ(EVP_MD_get_size(engine.mac_digest()), 4);

    // A list query goes to the engine's own selector.
    const int* ours = nullptr;
    const int* theirs = nullptr;
    // A null digest pointer turns the selector call into a list query: it stores the address of
    // the NID array and returns the count.
    const int count = ENGINE_get_digests(plain.engine)(plain.engine, nullptr, &ours, 0);
    EXPECT_EQ(count, plain.selector(plain.engine, nullptr, &theirs, 0));
    ASSERT_GT(count, 0);
    EXPECT_EQ(std::vector<int>(ours, ours + count), std::vector<int>(theirs, theirs + count));
    // Other digests too.
    const EVP_MD* other = nullptr;
    // An unknown NID has to give 0, the selector's sign for "not supported".
    EXPECT_EQ(ENGINE_get_digests(plain.engine)(plain.engine, &other, nullptr, NID_undef), 0);
  }
  EXPECT_EQ(ENGINE_get_digests(plain.engine), plain.selector);
  EXPECT_EQ(ENGINE_get_digest(plain.engine, hash_nid), plain.hash);
  EXPECT_EQ(ENGINE_get_digest(plain.engine, mac_nid), plain.mac);
}

TEST(gost_engine, loads_again_after_unloading) {
  // Repeated because a destructor that left something behind would show only when the next object
  // is set up.
  for (int round = 0; round < 3; ++round) {
    gost_engine_t engine;
    EXPECT_NE(engine.engine(), nullptr);
  }
}

TEST(gost_engine, hash_equals_the_openssl_command) {
  gost_engine_t engine;
  for (const std::string& data : {std::string("The quick brown fox jumps over the lazy dog"), std::string(),
                                 std::string(1000, 'x')}) {
    const std::string expected = openssl_dgst(data);
    // Stops here if the command gave no digest: 32 bytes make 64 hex digits.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hex(digest(engine.hash_digest(), data)), expected);
    // Looked up by NID, as certificate checks do, OpenSSL reaches our digest through the selector.
    EXPECT_EQ(hex(digest(EVP_get_digestbynid(hash_nid), data)), expected);
  }
}

// The engine's hash is reached through fixed offsets of its private context:
// a digest that does not give the known answers is refused.
TEST(gost_engine, known_answers_of_the_hash_are_checked) {
  gost_engine_t engine;
  EXPECT_NO_THROW(check_gost_hash(engine.hash_digest()));
  // SHA-256 also has a 32-byte result, so a check of the size alone would let it through.
  for (const EVP_MD* wrong : {EVP_sha256(), EVP_md5()}) {
    try {
      check_gost_hash(wrong);
      ADD_FAILURE() << "accepted " << EVP_MD_get0_name(wrong);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "GOST R 34.11-94 known-answer test failed");
    }
  }
}

TEST(gost_engine, hash_context_points_at_its_own_cipher_context) {
  gost_engine_t engine;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, engine.hash_digest(), nullptr), 1);
  auto* data = static_cast<unsigned char*>(EVP_MD_CTX_md_data(ctx));
  unsigned char* pointer = nullptr;
  // Copies the pointer out of the raw bytes, as the context's type is private to the engine. The
  // pointer is stored at offset 8 and must lead to the cipher context embedded at offset 120 of
  // the same block; a pointer elsewhere would make the hash work on foreign memory.
  std::memcpy(&pointer, data + 8, sizeof(pointer));
  EXPECT_EQ(pointer, data + 120);
  // The tables start 96 bytes into the cipher context, so at offset 216 of the whole block, and
  // take up 4096 bytes.
  EXPECT_EQ(std::memcmp(data + 120 + 96, gost_substitution_tables(), 4096), 0);
  EVP_MD_CTX_free(ctx);
}

TEST(gost_engine, substitution_set_is_the_engines_hash_set) {
  // The engine's own hash starts from the same tables.
  plain_engine_t plain;
  ASSERT_NE(plain.engine, nullptr);
  // Takes the functional reference needed to use the engine's algorithms; ENGINE_finish below
  // returns it. No gost_engine_t exists in this test, so plain.hash is the engine's own digest.
  ASSERT_EQ(ENGINE_init(plain.engine), 1);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, plain.hash, plain.engine), 1);
  const auto* data = static_cast<const unsigned char*>(EVP_MD_CTX_md_data(ctx));
  EXPECT_EQ(std::memcmp(data + 120 + 96, gost_substitution_tables(), 4096), 0);
  EVP_MD_CTX_free(ctx);
  ENGINE_finish(plain.engine);
}

TEST(gost_engine, mac_is_four_bytes_and_depends_on_key_and_data) {
  gost_engine_t engine;
  const std::string key_a(32, '\x11');
  const std::string key_b(32, '\x22');
  const std::string mac = digest(engine.mac_digest(), "message data....", key_a);
  EXPECT_EQ(mac.size(), 4u);
  EXPECT_EQ(digest(engine.mac_digest(), "message data....", key_a), mac);
  EXPECT_NE(digest(engine.mac_digest(), "message data....", key_b), mac);
  // Same key and length with only the last byte changed, so the MAC must cover the data to its
  // end.
  EXPECT_NE(digest(engine.mac_digest(), "message data...!", key_a), mac);
  // The MAC context starts from our tables.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, engine.mac_digest(), nullptr), 1);
  const auto* data = static_cast<const unsigned char*>(EVP_MD_CTX_md_data(ctx));
  // Offset 96 and not 216: the MAC context has no hash state in front of the cipher part.
  EXPECT_EQ(std::memcmp(data + 96, gost_substitution_tables(), 4096), 0);
  EVP_MD_CTX_free(ctx);
}

TEST(gost_engine, without_the_engine_the_constructor_fails) {
  // This style starts the test program afresh for the child. A plain fork could inherit an engine
  // loaded by an earlier test, and then the changed search path would have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_ENGINES", "/nonexistent", 1);
        try {
          gost_engine_t engine;
        } catch (const std::runtime_error& e) {
          const std::string text = e.what();
          // The exit code tells the outcomes apart: 0 for the expected error, 2 for another text,
          // 3 if nothing was thrown.
          std::exit(text.rfind("ENGINE_by_id: ", 0) == 0 ? 0 : 2);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each test gets a new fixture, and so its own directory and freshly generated files.
class gost_pki_test : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::test::make_test_pki("make-test-pki", dir_.path().string());
  }
  std::string file(const char* name) const { return test::read_file(dir_.path() / name); }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  test::temp_dir_t dir_;
  // Constructed before SetUp and destroyed after the test body, so the keys and certificates local
  // to a test are freed while the engine is still loaded. It also goes before dir_, as members are
  // destroyed in reverse order.
  gost_engine_t engine_;
};

TEST_F(gost_pki_test, leaf_verifies_against_the_ca) {
  const std::string ca = file("gost-ca.crt");
  const scoped_x509_store_t store = load_x509_store(ca.data(), ca.size());
  scoped_bio_t bio = open_file_bio(path("gost-leaf.crt"));
  const certificate_chain_t chain = read_pem_certificates(bio);
  ASSERT_EQ(chain.size(), 1u);
  const scoped_x509_t leaf = parse_der_certificate(chain[0]);
  const scoped_x509_store_ctx_t ctx = make_x509_store_ctx();
  // The last argument would be extra untrusted certificates; with null, the issuer has to come
  // from the store.
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST_F(gost_pki_test, ca_certificate_does_not_verify_against_the_leaf) {
  // The CA's own certificate is not issued by the leaf.
  const std::string leaf_pem = file("gost-leaf.crt");
  const scoped_x509_store_t store = load_x509_store(leaf_pem.data(), leaf_pem.size());
  const std::string ca = file("gost-ca.crt");
  scoped_bio_t bio = make_mem_bio(ca.data(), ca.size());
  const scoped_x509_t ca_cert = parse_der_certificate(read_pem_certificates(bio)[0]);
  const scoped_x509_store_ctx_t ctx = make_x509_store_ctx();
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), ca_cert.get(), nullptr), 1);
  // Anything but 1 counts as not verified, negative error results included.
  EXPECT_NE(X509_verify_cert(ctx.get()), 1);
}

TEST_F(gost_pki_test, gost_key_matches_its_chain_and_signs) {
  const scoped_evp_pkey_t key = load_private_key(path("gost-leaf.key"));
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), NID_id_GostR3410_2001);
  const certificate_chain_t chain = load_certificate_chain(key, path("gost-leaf-chain.crt"));
  ASSERT_EQ(chain.size(), 2u);
  const scoped_evp_pkey_t ca_key = load_private_key(path("gost-ca.key"));
  try {
    // The chain starts with the leaf, so the CA's key does not fit it. The code 23 expected below
    // is "Key pair mismatch" in the SSH category.
    load_certificate_chain(ca_key, path("gost-leaf-chain.crt"));
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), 23);
  }

  const std::string data = "exchange hash";
  const std::string signature = evp_sign_sha1(key, data);
  EXPECT_EQ(signature.size(), 64u);
  const scoped_x509_t leaf = parse_der_certificate(chain[0]);
  // Borrowed from leaf, so it must not be freed here and is valid only as long as leaf is.
  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  // The signature covers the SHA-1 of the data, not the data itself. Verification therefore gets d
  // as its message and, with no digest named, hashes it again with the key type's default.
  const std::string d = sha1_finish(sha1_context(data));
  for (const std::string& message : {d, d + "x"}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, public_key), 1);
    const int verified = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size());
    // Must verify for d and must fail for d + "x", which shows that the check can also say no.
    EXPECT_EQ(verified == 1, message == d);
    EVP_MD_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace zt::ssh::util
