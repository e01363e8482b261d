/*
 * Tests the server host keys that sign the exchange hash: plain RSA and DSA keys, and RSA and GOST
 * keys that come with a certificate chain. Public key blobs are taken apart field by field, and
 * signatures are verified with OpenSSL directly, not with the project's own verifier. Signing is
 * asynchronous: the key posts its completion to an io_context, which the sign helper runs until
 * the signature arrives. The last tests cover lifetimes and the registry, where a name maps to a
 * maker of separate host key objects.
 */
#include "ssh/signature_capable_hostkeys.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ssh/algo_factory_server.hpp"
#include "ssh/error.hpp"
#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/signature.hpp"
#include "ssh/test_keys.hpp"

namespace zt::ssh::signature_capable_hostkey {
namespace {

using test::read_test_file;
using test::test_keys_dir;

const std::string data = "exchange hash H";

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a zero byte.
// For 20 bytes that is 28 + 1 = 29; the returned size leaves out the zero byte, so the text is cut
// to 28.
std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed start looks like empty output, which the caller's check of the first word turns into
  // a test failure.
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Signs and runs the io_context until the posted completion arrives.
std::string sign(boost::asio::io_context& io, signature_capable_hostkey_t& key, const std::string& what) {
  // Optional, so that a completion that never came differs from one with an empty signature. The
  // handler writes to this local, so it must have run before the function returns.
  std::optional<std::string> signature;
  key.sign(what, [&signature](const exception_t* error, std::string blob) {
    EXPECT_EQ(error, nullptr);
    signature = std::move(blob);
  });
  EXPECT_FALSE(signature) << "called inside sign";
  // The helper is called many times with one io_context, and each run leaves it stopped. Without
  // the restart later signatures would never arrive.
  io.restart();
  io.run();
  EXPECT_TRUE(signature);
  return signature.value_or("");
}

std::string sha1(const std::string& bytes) { return util::sha1_finish(util::sha1_context(bytes)); }

// The host key that a registry makes for a name.
std::unique_ptr<signature_capable_hostkey_t> made_by(transport::algo_factory_server_t& factory,
                                                     const std::string& name) {
  std::unique_ptr<signature_capable_hostkey_t> made;
  // The registry passes the host key to the key exchange maker it calls, so a fake key exchange is
  // registered that only captures it. The null it returns is never used. If the maker is not
  // called, the result is null.
  factory.add_kex_algo("probe", [&made](std::unique_ptr<signature_capable_hostkey_t> key, zt::ossl::hash_type) {
    made = std::move(key);
    return std::unique_ptr<transport::kex_algo_t>();
  });
  factory.make_kex_algo("probe", name);
  return made;
}

TEST(ssh_rsa, public_key_blob_and_signature) {
  boost::asio::io_context io;
  ssh_rsa_t key(io, test::load_test_rsa_key());
  EXPECT_EQ(key.name(), "ssh-rsa");

  util::in_payload_t blob(key.public_key());
  EXPECT_EQ(blob.read_string(), "ssh-rsa");
  const util::scoped_bn_t e = blob.read_mpint();
  EXPECT_EQ(BN_get_word(e.get()), 65537u);
  // A second reader starts at the modulus and reads it as raw bytes, so the leading zero stays
  // visible. The first reader then skips the same field as a number, to prove that nothing follows
  // it.
  util::in_payload_t n_field(blob.remaining());
  const std::string n = n_field.read_string();
  EXPECT_EQ(n.size(), 257u);  // 2048 bits with the top bit set: a leading zero byte
  EXPECT_EQ(n[0], '\0');
  blob.read_mpint();
  EXPECT_TRUE(blob.empty());

  const std::string signature_blob = sign(io, key, data);
  // A length and the 7-byte name, then a length and a signature as long as the 2048-bit modulus:
  // 271 bytes in all.
  ASSERT_EQ(signature_blob.size(), 4u + 7u + 4u + 256u);
  util::in_payload_t signature(signature_blob);
  EXPECT_EQ(signature.read_string(), "ssh-rsa");
  const std::string bytes = signature.read_string();
  const std::string digest = sha1(data);
  const util::scoped_rsa_t check = test::load_test_rsa_key();
  EXPECT_EQ(RSA_verify(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()), 20,
                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                       check.get()),
            1);
}

// Compares the blob with the output of another implementation, which would reveal a field order or
// encoding mistake that the other checks share.
TEST(ssh_rsa, public_key_blob_matches_ssh_keygen) {
  const std::string path = (test_keys_dir() / "rsa-host.key").string();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // ssh-keygen refuses readable private keys
  const std::string line = run("ssh-keygen -y -f " + path);
  ASSERT_EQ(line.rfind("ssh-rsa ", 0), 0u) << line;
  // The output is the type, the base64 blob and perhaps a comment. 8 skips "ssh-rsa " with its
  // space, and the field ends at the next space or newline.
  const std::string field = line.substr(8, line.find_first_of(" \n", 8) - 8);

  boost::asio::io_context io;
  const ssh_rsa_t key(io, test::load_test_rsa_key());
  EXPECT_EQ(base64(key.public_key()), field);
}

TEST(ssh_dss, public_key_blob_and_padded_signature) {
  boost::asio::io_context io;
  ssh_dss_t key(io, test::load_test_dsa_key());
  EXPECT_EQ(key.name(), "ssh-dss");
  const util::scoped_dsa_t dsa = test::load_test_dsa_key();
  const BIGNUM *p, *q, *g, *y;
  DSA_get0_pqg(dsa.get(), &p, &q, &g);
  DSA_get0_key(dsa.get(), &y, nullptr);
  util::in_payload_t blob(key.public_key());
  EXPECT_EQ(blob.read_string(), "ssh-dss");
  for (const BIGNUM* expected : {p, q, g, y}) EXPECT_EQ(BN_cmp(blob.read_mpint().get(), expected), 0);
  EXPECT_TRUE(blob.empty());

  // r below 2^152 still takes 20 bytes, starting with a zero byte; about
  // one signature in 256 has one.
  bool short_r_seen = false;
  // Each attempt signs a different text. At one chance in 256, all 5000 attempts miss only about
  // three times in a billion runs, so a failure means the padding is wrong.
  for (int attempt = 0; attempt < 5000 && !short_r_seen; ++attempt) {
    const std::string what = data + std::to_string(attempt);
    const std::string signature_blob = sign(io, key, what);
    util::in_payload_t signature(signature_blob);
    EXPECT_EQ(signature.read_string(), "ssh-dss");
    const std::string rs = signature.read_string();
    ASSERT_EQ(rs.size(), 40u);
    EXPECT_TRUE(signature.empty());
    if (rs[0] != '\0') continue;
    short_r_seen = true;
    DSA_SIG* sig = DSA_SIG_new();
    // The 40 bytes are r and then s, 20 bytes each, big-endian. DSA_SIG_set0 takes over both
    // numbers, so freeing the signature frees them too.
    DSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 20, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 20, 20, nullptr));
    const std::string digest = sha1(what);
    EXPECT_EQ(DSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), 20, sig, dsa.get()), 1);
    DSA_SIG_free(sig);
  }
  EXPECT_TRUE(short_r_seen);
}

TEST(ssh_dss, key_with_long_q_is_refused) {
  // A DSA key whose q has 256 bits: r and s do not fit the 20-byte fields.
  const util::scoped_dsa_t base = test::load_test_dsa_key();
  const BIGNUM *p, *q, *g;
  DSA_get0_pqg(base.get(), &p, &q, &g);
  BIGNUM* long_q = BN_new();
  // This prime has no relation to p, so the key could not give valid signatures. That does not
  // matter, because signing has to be refused on the size of q alone.
  ASSERT_EQ(BN_generate_prime_ex(long_q, 256, 0, nullptr, nullptr, nullptr), 1);
  BIGNUM* x = BN_new();
  BN_rand_range(x, long_q);
  BIGNUM* public_y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(public_y, g, x, p, ctx);
  BN_CTX_free(ctx);
  util::scoped_dsa_t key;
  // The set0 calls take ownership. p and g still belong to the base key and are duplicated, while
  // long_q, public_y and x are handed over and must not be freed here.
  DSA_set0_pqg(key.get(), BN_dup(p), long_q, BN_dup(g));
  DSA_set0_key(key.get(), public_y, x);

  boost::asio::io_context io;
  ssh_dss_t hostkey(io, std::move(key));
  bool called = false;
  try {
    // The constructor accepts the key; the refusal is thrown by sign itself and does not go
    // through the handler. Running the io_context afterwards shows that no completion was posted
    // either.
    hostkey.sign(data, [&called](const exception_t*, std::string) { called = true; });
    ADD_FAILURE() << "signed";
  } catch (const exception_t& e) {
    EXPECT_EQ(e.code(), make_error_code(invalid_dsa_private_key));
  }
  io.run();
  EXPECT_FALSE(called);
}

std::string der_of(const std::string& pem_file) {
  const std::string pem = read_test_file(pem_file);
  util::scoped_bio_t bio = util::make_mem_bio(pem.data(), pem.size());
  // Takes the first certificate in the file; at throws if there is none, so a bad test file stops
  // the test here.
  return util::read_pem_certificates(bio).at(0);
}

// The layout is the name, a certificate count, each certificate with its length, and a second
// count for OCSP responses, which is zero. An empty chain still has both counts.
void expect_certificate_blob(const std::string& blob, const std::string& name,
                             const util::certificate_chain_t& chain) {
  util::in_payload_t in(blob);
  EXPECT_EQ(in.read_string(), name);
  EXPECT_EQ(in.read_uint32(), chain.size());
  for (const std::string& certificate : chain) EXPECT_EQ(in.read_string(), certificate);
  EXPECT_EQ(in.read_uint32(), 0u);
  EXPECT_TRUE(in.empty());
}

TEST(x509v3_ssh_rsa, chain_in_blob_and_ssh_rsa_signatures) {
  boost::asio::io_context io;
  const util::certificate_chain_t chain = {der_of("rsa-leaf.crt"), der_of("gost-ca.crt")};
  transport::algo_factory_server_t factory;
  add_x509v3_ssh_rsa(factory, io, test::load_test_rsa_key(), chain);
  const auto key = made_by(factory, "x509v3-ssh-rsa");
  EXPECT_EQ(key->name(), "x509v3-ssh-rsa");
  expect_certificate_blob(key->public_key(), "x509v3-ssh-rsa", chain);

  // RFC 6187 signs in the "ssh-rsa" format, same bytes as a plain RSA key.
  ssh_rsa_t plain(io, test::load_test_rsa_key());
  const std::string signature = sign(io, *key, data);
  // RSA signatures in this format contain nothing random, so the same key and data must give
  // identical bytes and a direct comparison is enough.
  EXPECT_EQ(signature, sign(io, plain, data));
  EXPECT_EQ(util::in_payload_t(signature).read_string(), "ssh-rsa");

  const x509v3_ssh_rsa_t empty(io, test::load_test_rsa_key(), {});
  expect_certificate_blob(empty.public_key(), "x509v3-ssh-rsa", {});
}

TEST(x509v3_gost2001, chain_in_blob_and_gost_signature) {
  boost::asio::io_context io;
  util::scoped_evp_pkey_t gost = test::load_test_gost_key();
  // The chain is made from the key, so this has to come before the key is moved into the host key
  // object.
  const util::certificate_chain_t chain = test::load_test_gost_chain(gost);
  ASSERT_EQ(chain.size(), 2u);
  x509v3_gost2001_t key(io, std::move(gost), chain);
  EXPECT_EQ(key.name(), "x509v3-gost2001@vexad.invalid");
  EXPECT_EQ(gost2001_hostkey_name(), "x509v3-gost2001@vexad.invalid");
  expect_certificate_blob(key.public_key(), "x509v3-gost2001@vexad.invalid", chain);

  const std::string signature_blob = sign(io, key, data);
  util::in_payload_t signature(signature_blob);
  EXPECT_EQ(signature.read_string(), "gost2001@vexad.invalid");
  const std::string bytes = signature.read_string();
  EXPECT_TRUE(signature.empty());

  // The leaf's key checks it over SHA-1(data), with the engine's own digest.
  const util::scoped_x509_t leaf = util::parse_der_certificate(chain[0]);
  // The pointer belongs to the leaf certificate, which therefore has to live until the
  // verification is done.
  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  const util::scoped_md_ctx_t ctx = util::make_md_ctx();
  // No digest is named, so the key's default is used. The signed message is itself a SHA-1 digest,
  // so the data is hashed twice: once by SHA-1 and once inside the signature.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key), 1);
  const std::string digest = sha1(data);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
            1);
}

// The completion is already queued when the key goes away. It must then do nothing, so an owner
// can drop the key without its handler being called later.
TEST(signing_hostkey, destroyed_before_the_completion_runs) {
  boost::asio::io_context io;
  auto key = std::make_unique<ssh_rsa_t>(io, test::load_test_rsa_key());
  bool called = false;
  key->sign(data, [&called](const exception_t*, std::string) { called = true; });
  key.reset();
  io.run();
  EXPECT_FALSE(called);
}

// Each request to the registry makes a new object, yet all of them use the one registered private
// key. That key has to survive the registry and the first object, or the second signature would
// use freed memory.
TEST(signing_hostkey, key_outlives_the_registry) {
  boost::asio::io_context io;
  auto factory = std::make_unique<transport::algo_factory_server_t>();
  add_ssh_rsa(*factory, io, test::load_test_rsa_key());
  auto first = made_by(*factory, "ssh-rsa");
  auto second = made_by(*factory, "ssh-rsa");
  EXPECT_NE(first.get(), second.get());
  factory.reset();
  EXPECT_EQ(sign(io, *first, data).size(), 271u);
  first.reset();
  EXPECT_EQ(sign(io, *second, data).size(), 271u);
}

// Order matters because the list shows which algorithm comes first. Registering ssh-rsa, ssh-dss
// and ssh-rsa again gives ssh-dss, ssh-rsa: the name moves to the end and is not listed twice.
TEST(signing_hostkey, registering_a_name_again_keeps_the_last_key_last) {
  boost::asio::io_context io;
  transport::algo_factory_server_t factory;
  util::scoped_rsa_t other;
  util::scoped_bn_t exponent = util::bn_new();
  util::bn_set_word(exponent, 65537);
  ASSERT_EQ(RSA_generate_key_ex(other.get(), 1024, exponent.get(), nullptr), 1);
  // Borrows the RSA key without owning it, because ownership moves to the registry below. The
  // object is declared after the registry and so is destroyed before it.
  const ssh_rsa_t expected(io, util::scoped_rsa_t(other.get(), util::scoped_rsa_t::null_deleter));

  add_ssh_rsa(factory, io, test::load_test_rsa_key());
  add_ssh_dss(factory, io, test::load_test_dsa_key());
  add_ssh_rsa(factory, io, std::move(other));
  EXPECT_EQ(factory.hostkey_algos(), (std::vector<std::string>{"ssh-dss", "ssh-rsa"}));
  // The new key has 1024 bits and the first one 2048, so the blobs differ and equality proves that
  // the later registration won.
  EXPECT_EQ(made_by(factory, "ssh-rsa")->public_key(), expected.public_key());
}

TEST(signing_hostkey, pem_forms) {
  boost::asio::io_context io;
  transport::algo_factory_server_t factory;
  add_ssh_rsa(factory, io, read_test_file("rsa-host.key"));
  add_ssh_dss(factory, io, read_test_file("dsa-host.key"));
  add_x509v3_ssh_rsa(factory, io, read_test_file("rsa-host.key"), read_test_file("rsa-leaf.crt"));
  test::gost_engine();
  add_x509v3_gost2001(factory, io, read_test_file("gost-leaf.key"), read_test_file("gost-leaf-chain.crt"));
  // Names are listed in the order they were added, and the PEM overloads register the same names
  // as those that take loaded keys.
  EXPECT_EQ(factory.hostkey_algos(), (std::vector<std::string>{"ssh-rsa", "ssh-dss", "x509v3-ssh-rsa",
                                                               "x509v3-gost2001@vexad.invalid"}));
  EXPECT_EQ(made_by(factory, "ssh-rsa")->public_key(), ssh_rsa_t(io, test::load_test_rsa_key()).public_key());

  EXPECT_EQ(make_ssh_rsa(io, read_test_file("rsa-host.key"))->name(), "ssh-rsa");
  EXPECT_EQ(make_x509v3_ssh_rsa(io, read_test_file("rsa-host.key"), read_test_file("rsa-leaf.crt"))->name(),
            "x509v3-ssh-rsa");
  EXPECT_EQ(make_x509v3_gost2001(io, read_test_file("gost-leaf.key"), read_test_file("gost-leaf-chain.crt"))->name(),
            "x509v3-gost2001@vexad.invalid");

  // Loader failures propagate and register nothing.
  transport::algo_factory_server_t untouched;
  EXPECT_THROW(add_ssh_rsa(untouched, io, std::string_view("not a key")), boost::system::system_error);
  // The key text is the one that loaded above; only the certificate file differs, so the pairing
  // is what has to be refused.
  EXPECT_THROW(add_x509v3_gost2001(untouched, io, read_test_file("gost-leaf.key"), read_test_file("other-leaf.crt")),
               boost::system::system_error);
  EXPECT_TRUE(untouched.hostkey_algos().empty());
}

}  // namespace
}  // namespace zt::ssh::signature_capable_hostkey
