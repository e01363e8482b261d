#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/decoder.hpp"
#include "dns/encoder.hpp"
#include "dns/rcode.hpp"

namespace zt::dns {

class dname_cache_t;

// Domain names in text form are labels joined by "." ; decoded names end with
// "." and the root is ".". Label bytes are kept as they are: no escapes, no
// case change.

// Writes the name in wire form; with a table, compresses against it and then
// enters the name. Empty labels, labels over 63 bytes and names over 255 wire
// bytes throw ERR_BAD_FORMAT.
void dname_encode(encoder_t& e, std::string_view name, dname_cache_t* cache);
// Reads a wire name, following compression pointers.
void dname_decode(decoder_t& d, std::string& out);
// Moves over a wire name: behind its own bytes, a pointer included.
void dname_skip(decoder_t& d);

// Name texts compare without regard to ASCII case, and one trailing "." does
// not count.
struct dname_less_t {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
bool dname_equal(std::string_view a, std::string_view b);
// a lies strictly below b.
bool dname_is_subdomain(std::string_view a, std::string_view b);
std::size_t dname_trimmed_size(std::string_view name);

// Character-strings: a length byte and at most 255 bytes.
void str_encode(encoder_t& e, std::string_view text);
void str_decode(decoder_t& d, std::string& out);

// Pointers followed while reading one name, and wire bytes of one name.
inline constexpr unsigned max_pointer_hops = 10;
inline constexpr unsigned max_dname_wire_size = 255;

// Walks the wire name at d, following pointers, and calls
// label(hops, offset of the length byte, label bytes, length) for every label
// including the terminating empty one; the walk ends at that label or when
// label returns false. Loops, over-long names and pointers outside the
// message throw ERR_BAD_FORMAT. On success d ends behind the name's own
// bytes; on failure d has not moved.
template <class F>
void dname_walk(decoder_t& d, F&& label) {
  decoder_t cur = d;
  decoder_t after = d;
  bool jumped = false;
  unsigned hops = 0;
  unsigned total = 0;
  for (;;) {
    const std::uint8_t first = cur.peek_u8();
    if ((first & 0xC0) == 0) {
      const std::uint64_t offset = cur.position();
      total += first + 1u;
      if (total > max_dname_wire_size) throw_bad_format();
      cur.skip(1);
      const std::uint8_t* bytes = cur.data();
      cur.skip(first);
      if (!jumped) after = cur;
      if (!label(hops, offset, bytes, std::size_t{first}) || first == 0) break;
    } else {
      if (++hops > max_pointer_hops) throw_bad_format();
      const std::uint16_t pointer = cur.read_u16();
      // The prefixes 01 and 10 are reserved.
      if ((pointer & 0xC000) != 0xC000) throw_bad_format();
      if (!jumped) {
        after = cur;
        jumped = true;
      }
      cur = decoder_t::at(cur.buffer(), pointer & 0x3FFF);
    }
  }
  d = after;
}

}  // namespace zt::dns
