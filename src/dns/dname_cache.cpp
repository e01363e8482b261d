#include "dns/dname_cache.hpp"

namespace zt::dns {

const dname_cache_t::entry_t* dname_cache_t::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void dname_cache_t::put(decoder_t d, std::uint64_t depth) {
  const bytes_t& buffer = d.buffer();
  dname_walk(d, [&](unsigned hops, std::uint64_t offset, const std::uint8_t*, std::size_t size) {
    if (hops > 0 || size == 0) return false;
    // A pointer masked to 14 bits would name whatever stands at the wrapped
    // offset.
    if (offset > max_offset) return true;
    decoder_t at = decoder_t::at(buffer, offset);
    std::string text;
    dname_decode(at, text);
    entries_.try_emplace(std::move(text), entry_t{offset, depth});
    return true;
  });
}

}  // namespace zt::dns
