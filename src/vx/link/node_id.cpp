// RSA_get0_key is the only way to the legacy key object the host keys hand out.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vx/link/node_id.hpp"

#include <cstring>
#include <string>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vx::link {

namespace {

constexpr std::uint64_t hash_multiplier = 0xc6a4a7935bd1e995ull;

// Folds the top 17 bits into the bottom 17, since a multiplication carries changes upward only.
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

// Little-endian, whatever the host's order.
std::uint64_t load_bytes(const unsigned char* p, std::size_t n) {
  // Starts from the last byte, so the first ends up lowest: bytes 01 02 give 0x0201. Beyond eight
  // bytes the later ones would be shifted out.
  std::uint64_t result = 0;
  for (std::size_t i = n; i > 0; --i) result = (result << 8) | p[i - 1];
  return result;
}

std::uint32_t low_bits(std::uint64_t hash) { return static_cast<std::uint32_t>(hash & 0xffffffffu); }

// Writes the magnitude big-endian with no leading zeros: 65537 adds 01 00 01, and zero adds
// nothing.
void append_bignum(std::string& out, const BIGNUM* number) {
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data() + start));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::uint64_t hash_bytes(const void* data, std::size_t size, std::uint64_t seed) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t aligned = size & ~std::size_t{7};
  // The size enters the starting value, so inputs that differ only in trailing zero bytes still
  // start apart.
  std::uint64_t hash = seed ^ (size * hash_multiplier);
  for (std::size_t i = 0; i < aligned; i += 8) {
    const std::uint64_t block = shift_mix(load_bytes(p + i, 8) * hash_multiplier) * hash_multiplier;
    hash ^= block;
    hash *= hash_multiplier;
  }
  // For 13 bytes the loop takes 8 and this takes the other 5. The tail is XORed in without the
  // mixing a block gets; changing that would change ids.
  if ((size & 7) != 0) {
    hash ^= load_bytes(p + aligned, size & 7);
    hash *= hash_multiplier;
  }
  hash = shift_mix(hash) * hash_multiplier;
  return shift_mix(hash);
}

node_id_t::bad_node_id_t::bad_node_id_t(std::string_view reason) : text_("Cannot decode node id: ") {
  text_.append(reason);
}

node_id_t::node_id_t(const RSA* key) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(key, &n, &e, nullptr);
  std::string bytes;
  // The order is part of the id: e goes before n, with no length or separator between them.
  if (e != nullptr) append_bignum(bytes, e);
  if (n != nullptr) append_bignum(bytes, n);
  value_ = low_bits(hash_bytes(bytes.data(), bytes.size()));
}

node_id_t::node_id_t(const X509* certificate) {
  // A null pointer makes i2d_X509 allocate the buffer itself, hence OPENSSL_free below. Nothing
  // can throw between the two on success, as hash_bytes is noexcept.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length < 0) {
    const auto code = static_cast<int>(ERR_get_error());
    ERR_clear_error();
    throw boost::system::system_error(code, boost::asio::error::get_ssl_category(), "i2d_X509");
  }
  value_ = low_bits(hash_bytes(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
}

std::string node_id_t::to_string() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  // Digit 7 takes the lowest four bits and digit 0 the highest, so 0x1A2B gives "00001A2B".
  for (int i = 7; i >= 0; --i) text[static_cast<std::size_t>(i)] = digits[(value_ >> (4 * (7 - i))) & 0xf];
  return text;
}

std::string node_id_t::to_bytes() const {
  return {static_cast<char>(value_ >> 24), static_cast<char>(value_ >> 16), static_cast<char>(value_ >> 8),
          static_cast<char>(value_)};
}

node_id_t node_id_t::from_bytes(std::string_view bytes) {
  if (bytes.size() != 4) {
    throw bad_node_id_t("expected string of length 4 but got " + std::to_string(bytes.size()));
  }
  std::uint32_t value = 0;
  // Without the cast, a signed char such as 0xFF would extend its sign and set all the higher
  // bits.
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return node_id_t(value);
}

std::optional<node_id_t> node_id_t::try_from_bytes(std::string_view bytes) {
  try {
    return from_bytes(bytes);
  } catch (const bad_node_id_t&) {
    return std::nullopt;
  }
}

// Decodes digit pairs and leaves the length check to from_bytes, whose error counts bytes, not
// digits: "ABCD" reports 2. An odd length shows only at the last digit, so "ABC" reports length 3
// but "AXC" reports non-hex input.
node_id_t node_id_t::parse(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    if (high < 0) throw bad_node_id_t("non-hex input");
    if (i + 1 == text.size()) throw bad_node_id_t("invalid input string length: " + std::to_string(text.size()));
    const int low = hex_digit(text[i + 1]);
    if (low < 0) throw bad_node_id_t("non-hex input");
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return from_bytes(bytes);
}

std::optional<node_id_t> node_id_t::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const bad_node_id_t&) {
    return std::nullopt;
  }
}

}  // namespace vx::link
