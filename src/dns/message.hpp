#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dns/decoder.hpp"
#include "dns/edns.hpp"
#include "dns/encoder.hpp"
#include "dns/rcode.hpp"
#include "dns/rrecord.hpp"

namespace zt::dns {

class dname_cache_t;

// The seven bits of a message's `flags`.
inline constexpr std::uint16_t flag_aa = 0x40;
inline constexpr std::uint16_t flag_tc = 0x20;
inline constexpr std::uint16_t flag_rd = 0x10;
inline constexpr std::uint16_t flag_ra = 0x08;
inline constexpr std::uint16_t flag_z = 0x04;
inline constexpr std::uint16_t flag_ad = 0x02;
inline constexpr std::uint16_t flag_cd = 0x01;

inline constexpr std::size_t header_size = 12;

struct message_t {
  std::uint16_t id = 0;
  int qr = 0;
  int opcode = 0;
  std::uint16_t flags = 0;
  // The low 4 bits travel in the header, bits 4 to 11 in the OPT record.
  rcode_t rcode = ERR_OK;
  std::vector<question_t> questions;
  std::vector<rrecord_t> answers;
  std::vector<rrecord_t> authorities;
  // Without the OPT record, which is `edns`.
  std::vector<rrecord_t> additionals;
  std::shared_ptr<edns::record_t> edns;

  // From a decoder over the whole message; bytes after the last record are
  // not looked at. Malformed input throws ERR_BAD_FORMAT.
  void decode(decoder_t& d);
  // What does not fit is left out at an entry boundary and flagged TC; only a
  // header that does not fit throws std::overflow_error. Other failures (an
  // unencodable name, a negative TTL) throw and leave e where it was.
  void encode(encoder_t& e, dname_cache_t* cache) const;
};

}  // namespace zt::dns
