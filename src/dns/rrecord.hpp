#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns/decoder.hpp"
#include "dns/encoder.hpp"
#include "dns/rrdata.hpp"

namespace zt::dns {

class dname_cache_t;

struct question_t {
  std::string name;
  rtype_t type = TYPE_A;
  rclass_t rclass = CLASS_IN;

  void decode(decoder_t& d);
  void encode(encoder_t& e, dname_cache_t* cache) const;
};

// A resource record. Copies share the data object.
struct rrecord_t {
  std::string name;
  rtype_t type = TYPE_A;
  rclass_t rclass = CLASS_IN;
  // 0 to 2^31 - 1 on the wire.
  std::int32_t ttl = 0;
  // Every decoded record has data; a record to be encoded must.
  std::shared_ptr<rrdata_t> data;

  void decode(decoder_t& d);
  // A negative TTL throws ERR_BAD_FORMAT before anything is written.
  void encode(encoder_t& e, dname_cache_t* cache) const;
};

using rrecord_visitor_t = std::function<void(const rrecord_t& record, bool& stop)>;

// Visits the records of the type and class in vector order until the visitor
// sets stop; TYPE_ANY and CLASS_ANY match every type or class.
void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit);
// The same, for the records owned by `name`.
void rrecord_enumerate(const std::vector<rrecord_t>& records, std::string_view name, rtype_t type,
                       rclass_t rclass, const rrecord_visitor_t& visit);

}  // namespace zt::dns
