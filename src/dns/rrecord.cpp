/*
 * Moves questions and resource records between wire form and structs, and searches record lists.
 * Decoding a record reads its type and class first, because they select the object that reads the
 * data block. Encoding a record checks its TTL and data pointer before the first byte is written.
 * The two rrecord_enumerate() overloads share one filter and differ only in the test of the owner
 * name.
 */
#include "dns/rrecord.hpp"

#include <stdexcept>

#include "dns/dname.hpp"
#include "dns/rcode.hpp"

namespace zt::dns {

void question_t::decode(decoder_t& d) {
  dname_decode(d, name);
  type = static_cast<rtype_t>(d.read_u16());
  rclass = static_cast<rclass_t>(d.read_u16());
}

void question_t::encode(encoder_t& e, dname_cache_t* cache) const {
  dname_encode(e, name, cache);
  e.write_u16(static_cast<std::uint16_t>(type));
  e.write_u16(static_cast<std::uint16_t>(rclass));
}

void rrecord_t::decode(decoder_t& d) {
  dname_decode(d, name);
  type = static_cast<rtype_t>(d.read_u16());
  rclass = static_cast<rclass_t>(d.read_u16());
  const std::uint32_t wire_ttl = d.read_u32();
  // The top bit would make ttl negative: 0x7fffffff is accepted as 2147483647, 0x80000000 is
  // refused.
  if (wire_ttl & 0x80000000u) throw_bad_format();
  ttl = static_cast<std::int32_t>(wire_ttl);
  d.read_sized_u16([this](decoder_t& block) {
    // A new object each time, so copies of the record made earlier keep their own data.
    data = rrdata_t::make(rclass, type);
    data->decode(block);
  });
}

void rrecord_t::encode(encoder_t& e, dname_cache_t* cache) const {
  if (ttl < 0) throw_bad_format();
  if (!data) throw std::invalid_argument("DNS record without data");
  dname_encode(e, name, cache);
  e.write_u16(static_cast<std::uint16_t>(type));
  e.write_u16(static_cast<std::uint16_t>(rclass));
  e.write_u32(static_cast<std::uint32_t>(ttl));
  e.write_sized_u16([this, cache](encoder_t& block) { data->encode(block, cache); });
}

namespace {

// The wildcards count only in the request: asking for TYPE_A does not match a record whose own
// type is 255.
bool matches(const rrecord_t& record, rtype_t type, rclass_t rclass) {
  return (rclass == CLASS_ANY || record.rclass == rclass) && (type == TYPE_ANY || record.type == type);
}

}  // namespace

void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit) {
  bool stop = false;
  for (const auto& record : records) {
    if (!matches(record, type, rclass)) continue;
    visit(record, stop);
    if (stop) return;
  }
}

void rrecord_enumerate(const std::vector<rrecord_t>& records, std::string_view name, rtype_t type,
                       rclass_t rclass, const rrecord_visitor_t& visit) {
  bool stop = false;
  for (const auto& record : records) {
    // Names are compared last, only for records that pass the type and class.
    if (!matches(record, type, rclass) || !dname_equal(name, record.name)) continue;
    visit(record, stop);
    if (stop) return;
  }
}

}  // namespace zt::dns
