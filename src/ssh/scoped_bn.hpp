#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace zt::ssh::util {

// Owns one OpenSSL BIGNUM, cleared when it goes; copies are explicit (bn_dup, bn_copy).
class scoped_bn_t {
 public:
  scoped_bn_t() noexcept = default;
  explicit scoped_bn_t(BIGNUM* bn) noexcept : bn_(bn) {}
  scoped_bn_t(scoped_bn_t&& other) noexcept : bn_(other.bn_) { other.bn_ = nullptr; }
  scoped_bn_t& operator=(scoped_bn_t&& other) noexcept;
  scoped_bn_t(const scoped_bn_t&) = delete;
  scoped_bn_t& operator=(const scoped_bn_t&) = delete;
  ~scoped_bn_t();

  BIGNUM* get() const noexcept { return bn_; }
  BIGNUM* release() noexcept;

 private:
  BIGNUM* bn_ = nullptr;
};

// Every wrapper throws openssl_error named after the failed OpenSSL call.
scoped_bn_t bn_new();
scoped_bn_t bn_dup(const scoped_bn_t& bn);
scoped_bn_t bn_dup(const BIGNUM* bn);
void bn_copy(scoped_bn_t& to, const scoped_bn_t& from);
// Unsigned big-endian magnitude.
void bn_set_bytes(scoped_bn_t& bn, const void* data, std::size_t size);
void bn_set_word(scoped_bn_t& bn, unsigned long word);
// Exactly `bits` bits, top and bottom bit set.
void bn_rand(scoped_bn_t& bn, int bits);
void bn_sub_word(scoped_bn_t& bn, unsigned long word);
void bn_mod_exp(scoped_bn_t& result, const scoped_bn_t& base, const scoped_bn_t& exponent,
                const scoped_bn_t& modulus);

// MPI form: 4-byte big-endian length, then the minimal two's-complement magnitude
// (the SSH mpint for non-negative numbers).
void bn_append_mpi(const scoped_bn_t& bn, std::string& out);
void bn_append_mpi(const scoped_bn_t& bn, std::vector<unsigned char>& out);
std::string bn_to_mpi(const scoped_bn_t& bn);
// Upper-case hexadecimal of the MPI bytes after their length.
std::string bn_to_hex(const scoped_bn_t& bn);

}  // namespace zt::ssh::util
