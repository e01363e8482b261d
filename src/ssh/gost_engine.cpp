// The ENGINE digest hook and EVP_MD_meth_* have no provider equivalent in OpenSSL 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssh/gost_engine.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ssh/exception.hpp"

namespace zt::ssh::util {

namespace {

constexpr int hash_nid = 809;  // GOST R 34.11-94
constexpr int mac_nid = 815;   // GOST 28147-89 MAC

// Layout of the engine's private digest contexts (engine 3.0.x): the hash
// context is its 120-byte state (a pointer to its cipher context at offset 8)
// followed by that cipher context; the MAC context starts with a cipher
// context. A cipher context holds 96 bytes of keys, then the four tables.
constexpr std::size_t hash_state_size = 120;
constexpr std::size_t hash_cipher_pointer_offset = 8;
constexpr std::size_t cipher_tables_offset = 96;
constexpr std::size_t tables_size = 4 * 256 * sizeof(std::uint32_t);
constexpr std::size_t hash_written = hash_state_size + cipher_tables_offset + tables_size;  // 4312
constexpr std::size_t mac_state_offset = cipher_tables_offset + tables_size;                // 4192
constexpr std::size_t mac_state_size = 28;  // buffer, partial block, count, key meshing, bytes left
constexpr std::size_t mac_digest_size_offset = 4224;
constexpr std::size_t mac_written = mac_digest_size_offset + sizeof(int);  // 4228

// The substitution boxes k1..k8 of id-GostR3411-94-CryptoProParamSet (RFC 4357),
// which the engine's own GOST R 34.11-94 digest starts from: certificates that
// the stock openssl command issues with the engine then verify here.
constexpr unsigned char k8[16] = {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12};
constexpr unsigned char k7[16] = {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11};
constexpr unsigned char k6[16] = {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3};
constexpr unsigned char k5[16] = {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5};
constexpr unsigned char k4[16] = {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3};
constexpr unsigned char k3[16] = {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13};
constexpr unsigned char k2[16] = {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8};
constexpr unsigned char k1[16] = {10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15};

constexpr std::array<std::uint32_t, 1024> expand_tables() {
  std::array<std::uint32_t, 1024> t{};
  for (unsigned i = 0; i < 256; ++i) {
    t[i] = std::uint32_t(k8[i >> 4] << 4 | k7[i & 15]) << 24;
    t[256 + i] = std::uint32_t(k6[i >> 4] << 4 | k5[i & 15]) << 16;
    t[512 + i] = std::uint32_t(k4[i >> 4] << 4 | k3[i & 15]) << 8;
    t[768 + i] = std::uint32_t(k2[i >> 4] << 4 | k1[i & 15]);
  }
  return t;
}

constexpr std::array<std::uint32_t, 1024> tables = expand_tables();
static_assert(sizeof(tables) == tables_size);

// Process-wide, read by the selector that OpenSSL calls.
const EVP_MD* installed_hash = nullptr;
const EVP_MD* installed_mac = nullptr;
ENGINE_DIGESTS_PTR previous_selector = nullptr;

int hash_init(EVP_MD_CTX* ctx) {
  auto* data = static_cast<unsigned char*>(EVP_MD_CTX_md_data(ctx));
  unsigned char* cipher = data + hash_state_size;
  std::memset(data, 0, hash_state_size);
  std::memcpy(cipher + cipher_tables_offset, tables.data(), tables_size);
  std::memcpy(data + hash_cipher_pointer_offset, &cipher, sizeof(cipher));
  return 1;
}

int mac_init(EVP_MD_CTX* ctx) {
  auto* data = static_cast<unsigned char*>(EVP_MD_CTX_md_data(ctx));
  std::memcpy(data + cipher_tables_offset, tables.data(), tables_size);
  std::memset(data + mac_state_offset, 0, mac_state_size);
  // Engine 3.0 copies this many bytes out at final; left at zero the MAC would be empty.
  const int digest_size = EVP_MD_get_size(installed_mac);
  std::memcpy(data + mac_digest_size_offset, &digest_size, sizeof(digest_size));
  return 1;
}

int select_digest(ENGINE* engine, const EVP_MD** digest, const int** nids, int nid) {
  if (digest != nullptr && nid == hash_nid) {
    *digest = installed_hash;
    return 1;
  }
  if (digest != nullptr && nid == mac_nid) {
    *digest = installed_mac;
    return 1;
  }
  return previous_selector != nullptr ? previous_selector(engine, digest, nids, nid) : 0;
}

void check(int result, const char* operation) {
  if (result != 1) throw openssl_error(operation, ERR_get_error());
}

// A new digest with the engine's attributes and functions but our init.
// (On OpenSSL 3.0 a duplicate of an engine digest refuses a new init.)
EVP_MD* make_digest(ENGINE* engine, int nid, int (*init)(EVP_MD_CTX*), std::size_t written) {
  const EVP_MD* original = ENGINE_get_digest(engine, nid);
  if (original == nullptr) throw openssl_error("ENGINE_get_digest", ERR_get_error());
  const int context_size = EVP_MD_meth_get_app_datasize(original);
  if (context_size < 0 || static_cast<std::size_t>(context_size) < written)
    throw std::runtime_error("EVP_MD_meth_get_app_datasize: digest " + std::to_string(nid) + " context is " +
                             std::to_string(context_size) + " bytes, " + std::to_string(written) + " expected");
  EVP_MD* md = EVP_MD_meth_new(EVP_MD_get_type(original), EVP_MD_get_pkey_type(original));
  if (md == nullptr) throw openssl_error("EVP_MD_meth_new", ERR_get_error());
  try {
    check(EVP_MD_meth_set_result_size(md, EVP_MD_get_size(original)), "EVP_MD_meth_set_result_size");
    check(EVP_MD_meth_set_input_blocksize(md, EVP_MD_meth_get_input_blocksize(original)),
          "EVP_MD_meth_set_input_blocksize");
    check(EVP_MD_meth_set_app_datasize(md, context_size), "EVP_MD_meth_set_app_datasize");
    check(EVP_MD_meth_set_flags(md, EVP_MD_meth_get_flags(original)), "EVP_MD_meth_set_flags");
    check(EVP_MD_meth_set_init(md, init), "EVP_MD_meth_set_init");
    check(EVP_MD_meth_set_update(md, EVP_MD_meth_get_update(original)), "EVP_MD_meth_set_update");
    check(EVP_MD_meth_set_final(md, EVP_MD_meth_get_final(original)), "EVP_MD_meth_set_final");
    check(EVP_MD_meth_set_copy(md, EVP_MD_meth_get_copy(original)), "EVP_MD_meth_set_copy");
    check(EVP_MD_meth_set_cleanup(md, EVP_MD_meth_get_cleanup(original)), "EVP_MD_meth_set_cleanup");
    check(EVP_MD_meth_set_ctrl(md, EVP_MD_meth_get_ctrl(original)), "EVP_MD_meth_set_ctrl");
  } catch (...) {
    EVP_MD_meth_free(md);
    throw;
  }
  return md;
}

// Published digests of GOST R 34.11-94 with the CryptoPro parameter set.
struct known_answer_t {
  std::string_view message;
  unsigned char digest[32];
};
const known_answer_t known_answers[] = {
    {"abc",
     {0xb2, 0x85, 0x05, 0x6d, 0xbf, 0x18, 0xd7, 0x39, 0x2d, 0x76, 0x77, 0x36, 0x95, 0x24, 0xdd, 0x14,
      0x74, 0x74, 0x59, 0xed, 0x81, 0x43, 0x99, 0x7e, 0x16, 0x3b, 0x29, 0x86, 0xf9, 0x2f, 0xd4, 0x2c}},
    {"message digest",
     {0xbc, 0x60, 0x41, 0xdd, 0x2a, 0xa4, 0x01, 0xeb, 0xfa, 0x6e, 0x98, 0x86, 0x73, 0x41, 0x74, 0xfe,
      0xbd, 0xb4, 0x72, 0x9a, 0xa9, 0x72, 0xd6, 0x0f, 0x54, 0x9a, 0xc3, 0x9b, 0x29, 0x72, 0x1b, 0xa0}},
};

}  // namespace

const unsigned* gost_substitution_tables() { return tables.data(); }

void check_gost_hash(const EVP_MD* md) {
  for (const known_answer_t& answer : known_answers) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw openssl_error("EVP_MD_CTX_new", ERR_get_error());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool done = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                      EVP_DigestUpdate(ctx, answer.message.data(), answer.message.size()) == 1 &&
                      EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!done) throw openssl_failure("EVP_Digest");
    if (size != sizeof answer.digest || std::memcmp(digest, answer.digest, size) != 0) {
      throw std::runtime_error("GOST R 34.11-94 known-answer test failed");
    }
  }
}

gost_engine_t::gost_engine_t() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr) != 1) throw openssl_failure("OPENSSL_init_crypto");
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr) throw openssl_error("ENGINE_by_id", ERR_get_error());
  if (ENGINE_init(engine) != 1) {
    const unsigned long error = ERR_get_error();
    ENGINE_free(engine);
    throw openssl_error("ENGINE_init", error);
  }
  engine_ = engine;
  try {
    if (ENGINE_register_ciphers(engine_) == 0) throw openssl_error("ENGINE_register_ciphers", ERR_get_error());
    if (ENGINE_register_digests(engine_) == 0) throw openssl_error("ENGINE_register_digests", ERR_get_error());
    if (ENGINE_register_pkey_meths(engine_) == 0) throw openssl_error("ENGINE_register_pkey_meths", ERR_get_error());
    if (ENGINE_register_pkey_asn1_meths(engine_) == 0)
      throw openssl_error("ENGINE_register_pkey_asn1_meths", ERR_get_error());
    hash_ = make_digest(engine_, hash_nid, hash_init, hash_written);
    // An engine whose private context differs from the one hash_init writes
    // into is refused here, before anything uses it.
    check_gost_hash(hash_);
    mac_ = make_digest(engine_, mac_nid, mac_init, mac_written);
    installed_hash = hash_;
    installed_mac = mac_;
    previous_selector = ENGINE_get_digests(engine_);
    if (ENGINE_set_digests(engine_, select_digest) == 0) throw openssl_error("ENGINE_set_digests", ERR_get_error());
  } catch (...) {
    installed_hash = nullptr;
    installed_mac = nullptr;
    previous_selector = nullptr;
    EVP_MD_meth_free(mac_);
    EVP_MD_meth_free(hash_);
    ENGINE_finish(engine_);
    ENGINE_free(engine_);
    throw;
  }
}

gost_engine_t::~gost_engine_t() {
  ENGINE_set_digests(engine_, previous_selector);
  installed_hash = nullptr;
  installed_mac = nullptr;
  previous_selector = nullptr;
  EVP_MD_meth_free(mac_);
  EVP_MD_meth_free(hash_);
  ENGINE_finish(engine_);
  ENGINE_free(engine_);
}

}  // namespace zt::ssh::util
