#pragma once

#include <memory>

#include "dns/bytes.hpp"
#include "dns/decoder.hpp"
#include "dns/encoder.hpp"

namespace zt::dns {

class dname_cache_t;

// Record types and classes. Held in an int: any 16-bit value may stand in a
// record or a question.
enum rtype_t : int {
  TYPE_A = 1,
  TYPE_NS = 2,
  TYPE_CNAME = 5,
  TYPE_SOA = 6,
  TYPE_PTR = 12,
  TYPE_MX = 15,
  TYPE_TXT = 16,
  TYPE_AAAA = 28,
  TYPE_SRV = 33,
  TYPE_DNAME = 39,
  TYPE_OPT = 41,
  TYPE_DS = 43,
  TYPE_RRSIG = 46,
  TYPE_DNSKEY = 48,
  TYPE_ANY = 255,
};

enum rclass_t : int {
  CLASS_IN = 1,
  CLASS_ANY = 255,
};

// The type-specific data of a resource record. decode() is handed a decoder
// over exactly the record's data block; names inside it may point anywhere in
// the message.
class rrdata_t {
public:
  virtual void decode(decoder_t& d) = 0;
  virtual void encode(encoder_t& e, dname_cache_t* cache) const = 0;
  virtual ~rrdata_t() = default;

  // A default object of the type registered for exactly this (class, type),
  // or unknown_rrdata_t.
  static std::shared_ptr<rrdata_t> make(rclass_t rclass, rtype_t type);
};

// Data of a type the library does not know, kept byte for byte.
class unknown_rrdata_t final : public rrdata_t {
public:
  bytes_t data;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

}  // namespace zt::dns
