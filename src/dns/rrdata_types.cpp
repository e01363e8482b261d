/*
 * Converts the data of individual record types between wire form and fields. Each decode() reads
 * the fields in wire order and the matching encode() writes the same order, so the two must change
 * together. Names go through shared routines, which compress only when handed a table.
 * rrecord_address() gives callers the address in a record without their knowing its data class.
 */
#include "dns/rrdata_types.hpp"

#include "dns/dname.hpp"

namespace zt::dns {

void a_rrdata_t::decode(decoder_t& d) {
  boost::asio::ip::address_v4::bytes_type bytes;
  d.read(bytes.data(), bytes.size());
  address = boost::asio::ip::address_v4(bytes);
}

void a_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  const auto bytes = address.to_bytes();
  e.write(bytes.data(), bytes.size());
}

void aaaa_rrdata_t::decode(decoder_t& d) {
  boost::asio::ip::address_v6::bytes_type bytes;
  d.read(bytes.data(), bytes.size());
  address = boost::asio::ip::address_v6(bytes);
}

void aaaa_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  const auto bytes = address.to_bytes();
  e.write(bytes.data(), bytes.size());
}

void target_rrdata_t::decode(decoder_t& d) { dname_decode(d, target); }

void target_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const { dname_encode(e, target, cache); }

void dname_rrdata_t::decode(decoder_t& d) { dname_decode(d, target); }

// Passes no table whatever the caller supplied, which is what keeps this name uncompressed.
void dname_rrdata_t::encode(encoder_t& e, dname_cache_t*) const { dname_encode(e, target, nullptr); }

void soa_rrdata_t::decode(decoder_t& d) {
  // Both names vary in length, so the five numbers can be located only by decoding the names
  // first.
  dname_decode(d, mname);
  dname_decode(d, rname);
  serial = d.read_u32();
  refresh = d.read_u32();
  retry = d.read_u32();
  expire = d.read_u32();
  minimum = d.read_u32();
}

void soa_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const {
  dname_encode(e, mname, cache);
  dname_encode(e, rname, cache);
  e.write_u32(serial);
  e.write_u32(refresh);
  e.write_u32(retry);
  e.write_u32(expire);
  e.write_u32(minimum);
}

void mx_rrdata_t::decode(decoder_t& d) {
  preference = d.read_u16();
  dname_decode(d, exchange);
}

void mx_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const {
  e.write_u16(preference);
  dname_encode(e, exchange, cache);
}

void txt_rrdata_t::decode(decoder_t& d) {
  // Decoding into a used object replaces its strings; an empty block leaves none.
  strings.clear();
  while (d.remaining() > 0) {
    std::string text;
    str_decode(d, text);
    strings.push_back(std::move(text));
  }
}

void txt_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  for (const auto& text : strings) str_encode(e, text);
}

void srv_rrdata_t::decode(decoder_t& d) {
  priority = d.read_u16();
  weight = d.read_u16();
  port = d.read_u16();
  dname_decode(d, target);
}

void srv_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const {
  e.write_u16(priority);
  e.write_u16(weight);
  e.write_u16(port);
  dname_encode(e, target, cache);
}

// Checks the type and then the class of the data object. A decoded type A record of a class other
// than IN holds unknown_rrdata_t, so the cast gives null and no address is returned. A record
// without data ends the same way.
std::optional<boost::asio::ip::address> rrecord_address(const rrecord_t& record) {
  if (record.type == TYPE_A) {
    if (const auto* a = dynamic_cast<const a_rrdata_t*>(record.data.get())) return boost::asio::ip::address(a->address);
  } else if (record.type == TYPE_AAAA) {
    if (const auto* aaaa = dynamic_cast<const aaaa_rrdata_t*>(record.data.get()))
      return boost::asio::ip::address(aaaa->address);
  }
  return std::nullopt;
}

}  // namespace zt::dns
