/*
 * Translates DS, RRSIG and DNSKEY rdata between wire bytes and fields, each encode() mirroring the
 * field order of its decode(). The last field has no length on the wire and takes all that
 * remains, so the decoder passed in must end where the record's rdata ends.
 */
#include "dns/dnssec_rrdata.hpp"

#include "dns/dname.hpp"
#include "dns/rcode.hpp"

namespace zt::dns::dnssec {

void ds_rrdata_t::decode(decoder_t& d) {
  key_tag = d.read_u16();
  algorithm = static_cast<algorithm_t>(d.read_u8());
  digest_type = static_cast<digest_type_t>(d.read_u8());
  d.read_rest(digest);
}

void ds_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  e.write_u16(key_tag);
  e.write_u8(static_cast<std::uint8_t>(algorithm));
  e.write_u8(static_cast<std::uint8_t>(digest_type));
  e.write(digest);
}

void rrsig_rrdata_t::decode(decoder_t& d) {
  type_covered = static_cast<rtype_t>(d.read_u16());
  algorithm = static_cast<algorithm_t>(d.read_u8());
  labels = d.read_u8();
  original_ttl = d.read_u32();
  expiration = d.read_u32();
  inception = d.read_u32();
  key_tag = d.read_u16();
  // A compressed signer is accepted here but written back in full, so the encoded record can be
  // longer than the one read.
  dname_decode(d, signer);
  d.read_rest(signature);
}

void rrsig_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  e.write_u16(static_cast<std::uint16_t>(type_covered));
  e.write_u8(static_cast<std::uint8_t>(algorithm));
  e.write_u8(labels);
  e.write_u32(original_ttl);
  e.write_u32(expiration);
  e.write_u32(inception);
  e.write_u16(key_tag);
  dname_encode(e, signer, nullptr);
  e.write(signature);
}

void dnskey_rrdata_t::decode(decoder_t& d) {
  flags = d.read_u16();
  const std::uint8_t wire_protocol = d.read_u8();
  algorithm = static_cast<algorithm_t>(d.read_u8());
  // Flags and algorithm are already overwritten when this throws, so a failed decode leaves the
  // object partly changed.
  if (wire_protocol != protocol) throw_bad_format();
  d.read_rest(public_key);
}

void dnskey_rrdata_t::encode(encoder_t& e, dname_cache_t*) const {
  e.write_u16(flags);
  e.write_u8(protocol);
  e.write_u8(static_cast<std::uint8_t>(algorithm));
  e.write(public_key);
}

}  // namespace zt::dns::dnssec
