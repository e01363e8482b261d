#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dns/decoder.hpp"
#include "dns/dname.hpp"

namespace zt::dns {

// The compression table of one message being encoded: where each name (and
// each suffix of it) already stands in the encoder's vector. Only meaningful
// when the message starts at offset 0 of that vector.
class dname_cache_t {
public:
  struct entry_t {
    // Of the name's first length byte.
    std::uint64_t offset;
    // Pointers a reader follows to read the name from `offset`.
    std::uint64_t depth;
  };

  // A pointer holds 14 bits: names from here on are never entered.
  static constexpr std::uint64_t max_offset = 0x3FFF;

  const entry_t* find(std::string_view name) const;
  // Enters the name that starts at d and every suffix of it up to the first
  // pointer; a name already present keeps its entry.
  void put(decoder_t d, std::uint64_t depth);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

private:
  std::map<std::string, entry_t, dname_less_t> entries_;
};

}  // namespace zt::dns
