/*
 * Declares three DNSSEC rdata types as plain public fields, filled by decode() and written back by
 * encode(). They only carry data: no signature, digest or validity time is checked, and algorithm
 * and digest numbers are taken as they come.
 */
#pragma once

#include <cstdint>
#include <string>

#include "dns/bytes.hpp"
#include "dns/rrdata.hpp"

namespace zt::dns::dnssec {

// One byte on the wire; any value may arrive.
enum algorithm_t : std::int32_t {
  ALGORITHM_RSAMD5 = 1,
  ALGORITHM_DH = 2,
  ALGORITHM_DSA = 3,
  ALGORITHM_RSASHA1 = 5,
  ALGORITHM_DSA_NSEC3_SHA1 = 6,
  ALGORITHM_RSASHA1_NSEC3_SHA1 = 7,
  ALGORITHM_RSASHA256 = 8,
  ALGORITHM_RSASHA512 = 10,
  ALGORITHM_ECC_GOST = 12,
  ALGORITHM_ECDSAP256SHA256 = 13,
  ALGORITHM_ECDSAP384SHA384 = 14,
  ALGORITHM_ED25519 = 15,
  ALGORITHM_ED448 = 16,
};

// The fixed underlying type lets a value without a name here survive decoding and encoding
// unchanged, as long as it fits one byte.
enum digest_type_t : std::int32_t {
  DIGEST_SHA1 = 1,
  DIGEST_SHA256 = 2,
  DIGEST_GOST = 3,
  DIGEST_SHA384 = 4,
};

// The digest length is not compared with the one digest_type implies; code that uses the digest
// has to do so.
class ds_rrdata_t final : public rrdata_t {
public:
  std::uint16_t key_tag = 0;
  algorithm_t algorithm = ALGORITHM_RSAMD5;
  digest_type_t digest_type = DIGEST_SHA1;
  bytes_t digest;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

// The signer's name is never compressed.
class rrsig_rrdata_t final : public rrdata_t {
public:
  rtype_t type_covered = TYPE_A;
  algorithm_t algorithm = ALGORITHM_RSAMD5;
  std::uint8_t labels = 0;
  std::uint32_t original_ttl = 0;
  // Both times stay raw 32-bit wire values.
  std::uint32_t expiration = 0;
  std::uint32_t inception = 0;
  std::uint16_t key_tag = 0;
  // In text form; after decoding it ends with a dot, and the root is a single dot.
  std::string signer;
  bytes_t signature;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

// The protocol byte is always 3 and not kept.
class dnskey_rrdata_t final : public rrdata_t {
public:
  static constexpr std::uint8_t protocol = 3;

  std::uint16_t flags = 0;
  algorithm_t algorithm = ALGORITHM_RSAMD5;
  bytes_t public_key;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

}  // namespace zt::dns::dnssec
