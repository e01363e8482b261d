/*
 * Converts domain names between text and wire form and compares their texts. Encoding looks up
 * each remaining suffix in the compression table, longest first, and enters the finished name for
 * later ones; decoding and skipping both run on dname_walk and differ in the callback. Comparisons
 * fold ASCII case and ignore one trailing dot, and since the table is ordered by dname_less_t, its
 * lookups do the same.
 */
#include "dns/dname.hpp"

#include "dns/dname_cache.hpp"

namespace zt::dns {

namespace {

constexpr std::size_t max_label_size = 63;
// Label bytes with their length bytes, without the root's zero byte.
constexpr std::size_t max_encoded_labels = 254;

// Bytes outside A to Z pass unchanged, so the result does not depend on a locale.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

std::string_view trimmed(std::string_view name) { return name.substr(0, dname_trimmed_size(name)); }

// Names compared are mostly spelt alike (a reply echoes the question), so
// the bytes are compared as they are first and folded only where they differ.
bool equal_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::size_t dname_trimmed_size(std::string_view name) {
  return !name.empty() && name.back() == '.' ? name.size() - 1 : name.size();
}

void dname_encode(encoder_t& e, std::string_view name, dname_cache_t* cache) {
  const std::uint64_t start = e.position();
  const std::string_view labels = trimmed(name);
  std::uint64_t depth = 0;
  bool pointer = false;
  std::size_t total = 0;
  std::size_t at = 0;
  while (at < labels.size()) {
    const std::size_t dot = labels.find('.', at);
    const std::size_t end = dot == std::string_view::npos ? labels.size() : dot;
    const std::size_t size = end - at;
    total += size + 1;
    // Two dots in a row give size 0 here; the root never enters the loop and becomes a single zero
    // byte.
    if (size == 0 || size > max_label_size || total > max_encoded_labels) throw_bad_format();
    if (cache != nullptr) {
      if (const auto* entry = cache->find(name.substr(at))) {
        e.write_u16(static_cast<std::uint16_t>(0xC000 | (entry->offset & 0x3FFF)));
        // One hop to the entry plus the hops needed from there: an entry of depth 9 gives 10, the
        // most dname_walk follows.
        depth = entry->depth + 1;
        pointer = true;
        break;
      }
    }
    e.write_u8(static_cast<std::uint8_t>(size));
    e.write(labels.data() + at, size);
    at = end + 1;
  }
  // A pointer ends a name by itself; the zero byte closes only a name spelt out in full.
  if (!pointer) e.write_u8(0);
  // Deeper names are left out, so that no name needs more pointer hops than a
  // reader follows.
  if (cache != nullptr && depth < max_pointer_hops) cache->put(decoder_t::at(e.buffer(), start), depth);
}

void dname_decode(decoder_t& d, std::string& out) {
  out.clear();
  dname_walk(d, [&out](unsigned, std::uint64_t, const std::uint8_t* bytes, std::size_t size) {
    if (size != 0) {
      out.append(reinterpret_cast<const char*>(bytes), size);
      out.push_back('.');
    }
    return true;
  });
  // The root has no label but the empty one, so nothing was appended.
  if (out.empty()) out = ".";
}

void dname_skip(decoder_t& d) {
  // Stops at the first label behind a pointer. By then dname_walk has noted the place after the
  // pointer, so the rest of the target is not read.
  dname_walk(d, [](unsigned hops, std::uint64_t, const std::uint8_t*, std::size_t) { return hops == 0; });
}

bool dname_less_t::operator()(std::string_view a, std::string_view b) const {
  a = trimmed(a);
  b = trimmed(b);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // When one text begins the other, the shorter sorts first: example.com before example.com.au.
  return a.size() < b.size();
}

bool dname_equal(std::string_view a, std::string_view b) { return equal_bytes(trimmed(a), trimmed(b)); }

bool dname_is_subdomain(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  // Refusing equal lengths also keeps cut at 1 or more, so the index cut - 1 is valid.
  if (b.size() >= a.size()) return false;
  const std::size_t cut = a.size() - b.size();
  return a[cut - 1] == '.' && equal_bytes(a.substr(cut), b);
}

void str_encode(encoder_t& e, std::string_view text) {
  // Without this test the 255-byte cap of the block would throw std::overflow_error, which message
  // encoding takes as a full buffer and answers by truncating.
  if (text.size() > 255) throw_bad_format();
  e.write_sized_u8([text](encoder_t& block) { block.write(text.data(), text.size()); });
}

void str_decode(decoder_t& d, std::string& out) {
  d.read_sized_u8([&out](decoder_t& block) {
    out.assign(reinterpret_cast<const char*>(block.data()), block.remaining());
    block.skip(block.remaining());
  });
}

}  // namespace zt::dns
