/*
 * Reads and writes the OPT record, whose fixed fields are followed by a length-prefixed list of
 * code, length and data. The message's rcode is split: its low 4 bits travel in the header and the
 * upper 8 here, so the header must be decoded before this record.
 */
#include "dns/edns.hpp"

#include <functional>

#include "dns/dname.hpp"
#include "dns/rrdata.hpp"

namespace zt::dns::edns {

void unknown_option_t::decode(decoder_t& d) { d.read_rest(data); }

void unknown_option_t::encode(encoder_t& e) const { e.write(data); }

std::shared_ptr<option_t> make_option(std::int32_t code) {
  // Built once and only read afterwards; nothing is registered yet.
  static const std::map<std::int32_t, std::function<std::shared_ptr<option_t>()>> makers;
  const auto it = makers.find(code);
  return it == makers.end() ? std::make_shared<unknown_option_t>() : it->second();
}

void record_t::decode(decoder_t& d, rcode_t& rcode) {
  std::string name;
  dname_decode(d, name);
  const int type = d.read_u16();
  payload_size = d.read_u16();
  const unsigned extended_rcode = d.read_u8();
  // Header bits 0 with an extended byte of 1 give 1 * 16 + 0 = 16; encode() reverses this with 16
  // >> 4 = 1.
  rcode = static_cast<rcode_t>(extended_rcode * 16 + (rcode & 0xF));
  const unsigned version = d.read_u8();
  flags = d.read_u16();
  if (name != "." || type != TYPE_OPT || version != 0) throw_bad_format();

  options.clear();
  d.read_sized_u16([this](decoder_t& block) {
    while (block.remaining() > 0) {
      const std::int32_t code = block.read_u16();
      auto option = make_option(code);
      block.read_sized_u16([&option](decoder_t& bytes) { option->decode(bytes); });
      // The first option of a code stays; a repeated one is still decoded, then dropped.
      options.try_emplace(code, std::move(option));
    }
  });
}

void record_t::encode(encoder_t& e, rcode_t rcode, dname_cache_t*) const {
  // The root name is this one zero byte, so the compression table is not needed.
  e.write_u8(0);
  e.write_u16(TYPE_OPT);
  e.write_u16(payload_size);
  e.write_u8(static_cast<std::uint8_t>((rcode >> 4) & 0xFF));
  e.write_u8(0);
  e.write_u16(flags);
  e.write_sized_u16([this](encoder_t& block) {
    // The map yields ascending codes, so the order of arrival is not kept.
    for (const auto& entry : options) {
      block.write_u16(static_cast<std::uint16_t>(entry.first));
      const option_t& option = *entry.second;
      block.write_sized_u16([&option](encoder_t& bytes) { option.encode(bytes); });
    }
  });
}

}  // namespace zt::dns::edns
