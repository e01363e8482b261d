/*
 * Wraps OpenSSL big-number calls so that numbers are freed by their owner and failures arrive as
 * exceptions. Results are written into numbers the caller already holds, so those must come from
 * bn_new or bn_dup; a default-constructed scoped_bn_t holds null. The MPI functions share one
 * template, and the hexadecimal form is built from its output.
 */
#include "ssh/scoped_bn.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>

#include "ssh/exception.hpp"
#include "ssh/openssl_handle.hpp"

namespace zt::ssh::util {

// Every number is cleared as it goes: exponents and shared secrets are among them.
scoped_bn_t& scoped_bn_t::operator=(scoped_bn_t&& other) noexcept {
  // Without this test a self-move would free the number and then leave bn_ null.
  if (this != &other) {
    BN_clear_free(bn_);
    bn_ = other.bn_;
    other.bn_ = nullptr;
  }
  return *this;
}

// BN_clear_free accepts null, so moved-from and released objects need no check.
scoped_bn_t::~scoped_bn_t() { BN_clear_free(bn_); }

// The caller takes over both freeing the number and clearing it.
BIGNUM* scoped_bn_t::release() noexcept {
  BIGNUM* bn = bn_;
  bn_ = nullptr;
  return bn;
}

scoped_bn_t bn_new() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw openssl_error("BN_new", ERR_get_error());
  return scoped_bn_t(bn);
}

scoped_bn_t bn_dup(const scoped_bn_t& bn) { return bn_dup(bn.get()); }

scoped_bn_t bn_dup(const BIGNUM* bn) {
  BIGNUM* copy = BN_dup(bn);
  if (copy == nullptr) throw openssl_error("BN_dup", ERR_get_error());
  return scoped_bn_t(copy);
}

void bn_copy(scoped_bn_t& to, const scoped_bn_t& from) {
  if (BN_copy(to.get(), from.get()) == nullptr) throw openssl_error("BN_copy", ERR_get_error());
}

void bn_set_bytes(scoped_bn_t& bn, const void* data, std::size_t size) {
  // Replaces the previous value of bn instead of adding to it.
  if (BN_bin2bn(static_cast<const unsigned char*>(data), static_cast<int>(size), bn.get()) == nullptr)
    throw openssl_error("BN_bin2bn", ERR_get_error());
}

void bn_set_word(scoped_bn_t& bn, unsigned long word) {
  if (BN_set_word(bn.get(), word) != 1) throw openssl_error("BN_set_word", ERR_get_error());
}

void bn_rand(scoped_bn_t& bn, int bits) {
  if (BN_rand(bn.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1)
    throw openssl_error("BN_rand", ERR_get_error());
}

void bn_sub_word(scoped_bn_t& bn, unsigned long word) {
  if (BN_sub_word(bn.get(), word) != 1) throw openssl_error("BN_sub_word", ERR_get_error());
}

void bn_mod_exp(scoped_bn_t& result, const scoped_bn_t& base, const scoped_bn_t& exponent,
                const scoped_bn_t& modulus) {
  // Supplies the temporaries BN_mod_exp works with, and is freed on return or throw.
  scoped_bn_ctx_t ctx = make_bn_ctx();
  if (BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get()) != 1)
    throw openssl_error("BN_mod_exp", ERR_get_error());
}

namespace {
template <class Container>
void append_mpi(const scoped_bn_t& bn, Container& out) {
  // With a null output BN_bn2mpi only reports the size, so out can grow before the second call
  // writes behind the existing bytes. 128 takes six bytes, 00 00 00 02 00 80: the extra zero keeps
  // the top bit from reading as a sign.
  const int size = BN_bn2mpi(bn.get(), nullptr);
  const std::size_t old_size = out.size();
  out.resize(old_size + static_cast<std::size_t>(size));
  BN_bn2mpi(bn.get(), reinterpret_cast<unsigned char*>(out.data()) + old_size);
}
}  // namespace

void bn_append_mpi(const scoped_bn_t& bn, std::string& out) { append_mpi(bn, out); }
void bn_append_mpi(const scoped_bn_t& bn, std::vector<unsigned char>& out) { append_mpi(bn, out); }

std::string bn_to_mpi(const scoped_bn_t& bn) {
  std::string out;
  append_mpi(bn, out);
  return out;
}

std::string bn_to_hex(const scoped_bn_t& bn) {
  static const char digits[] = "0123456789ABCDEF";
  const std::string mpi = bn_to_mpi(bn);
  std::string hex;
  // The MPI form has at least its 4 length bytes, so this cannot go below zero. Zero itself has
  // nothing after them and yields an empty string, while 128 yields "0080".
  hex.reserve((mpi.size() - 4) * 2);
  for (std::size_t i = 4; i < mpi.size(); ++i) {
    const auto byte = static_cast<unsigned char>(mpi[i]);
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

}  // namespace zt::ssh::util
