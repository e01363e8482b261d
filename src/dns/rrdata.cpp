/*
 * Picks the class that holds a record's data. rrdata_t::make() looks up the type and class in a
 * fixed table and returns a default object, which the caller then fills through decode(). Pairs
 * without an entry get an object that keeps the bytes as they are, so such records can be written
 * back unchanged.
 */
#include "dns/rrdata.hpp"

#include <map>
#include <utility>

#include "dns/dnssec_rrdata.hpp"
#include "dns/rrdata_types.hpp"

namespace zt::dns {

namespace {

using maker_t = std::shared_ptr<rrdata_t> (*)();

// Gives the makers of different classes one signature, so that plain function pointers fit in the
// table.
template <class T>
std::shared_ptr<rrdata_t> make_default() {
  return std::make_shared<T>();
}

// Built once, on first use, and only read afterwards.
const std::map<std::pair<int, int>, maker_t>& registry() {
  static const std::map<std::pair<int, int>, maker_t> makers = {
      {{TYPE_A, CLASS_IN}, &make_default<a_rrdata_t>},
      {{TYPE_NS, CLASS_IN}, &make_default<ns_rrdata_t>},
      {{TYPE_CNAME, CLASS_IN}, &make_default<cname_rrdata_t>},
      {{TYPE_SOA, CLASS_IN}, &make_default<soa_rrdata_t>},
      {{TYPE_PTR, CLASS_IN}, &make_default<ptr_rrdata_t>},
      {{TYPE_MX, CLASS_IN}, &make_default<mx_rrdata_t>},
      {{TYPE_TXT, CLASS_IN}, &make_default<txt_rrdata_t>},
      {{TYPE_AAAA, CLASS_IN}, &make_default<aaaa_rrdata_t>},
      {{TYPE_SRV, CLASS_IN}, &make_default<srv_rrdata_t>},
      {{TYPE_DNAME, CLASS_IN}, &make_default<dname_rrdata_t>},
      {{TYPE_DS, CLASS_IN}, &make_default<dnssec::ds_rrdata_t>},
      {{TYPE_RRSIG, CLASS_IN}, &make_default<dnssec::rrsig_rrdata_t>},
      {{TYPE_DNSKEY, CLASS_IN}, &make_default<dnssec::dnskey_rrdata_t>},
  };
  return makers;
}

}  // namespace

std::shared_ptr<rrdata_t> rrdata_t::make(rclass_t rclass, rtype_t type) {
  const auto& makers = registry();
  // Keyed by type first, the reverse of the parameter order. Matching is exact: a TYPE_A record of
  // class 3 gets unknown_rrdata_t.
  const auto it = makers.find({type, rclass});
  return it == makers.end() ? std::make_shared<unknown_rrdata_t>() : it->second();
}

// Takes everything left in d, which must therefore cover this record's data alone.
void unknown_rrdata_t::decode(decoder_t& d) { d.read_rest(data); }

void unknown_rrdata_t::encode(encoder_t& e, dname_cache_t*) const { e.write(data); }

}  // namespace zt::dns
