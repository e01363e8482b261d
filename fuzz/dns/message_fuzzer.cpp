// DNS replies as they come from the network: decoding must never fault, never
// allocate by the counts a reply claims, and fail only with the format error.
// What decodes must survive encoding (plain and compressed) and decoding again
// unchanged.
#include "dns/dname_cache.hpp"
#include "dns/message.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

using zt::dns::bytes_t;
using zt::dns::decoder_t;
using zt::dns::encoder_t;
using zt::dns::message_t;

void check(bool ok) {
  if (!ok) std::abort();
}

bool decode(const bytes_t& wire, message_t& m) {
  decoder_t d(wire);
  try {
    m.decode(d);
    return true;
  } catch (const boost::system::system_error& e) {
    check(e.code() == zt::dns::ERR_BAD_FORMAT);
    return false;
  }
}

// Encodes into the largest message TCP carries; false when a name or a
// string of the message cannot be written (labels may hold any byte, dots
// included).
bool encode(const message_t& m, zt::dns::dname_cache_t* cache, bytes_t& out) {
  out.assign(0xFFFF, 0);
  encoder_t e(out);
  try {
    m.encode(e, cache);
  } catch (const boost::system::system_error& err) {
    check(err.code() == zt::dns::ERR_BAD_FORMAT);
    return false;
  }
  out.resize(out.size() - e.remaining());
  return true;
}

// Every entry of m made it into the encoding.
bool whole(const message_t& m, const bytes_t& wire) {
  auto count = [&wire](std::size_t at) { return std::size_t{wire[at]} << 8 | wire[at + 1]; };
  return count(4) == m.questions.size() && count(6) == m.answers.size() && count(8) == m.authorities.size() &&
         count(10) == m.additionals.size() + (m.edns ? 1 : 0);
}

bytes_t lowered(bytes_t bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(std::tolower(b));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bytes_t wire(data, data + size);
  message_t m1;
  if (!decode(wire, m1)) return 0;

  bytes_t plain;
  if (!encode(m1, nullptr, plain)) return 0;
  message_t m2;
  check(decode(plain, m2));
  bytes_t again;
  check(encode(m2, nullptr, again));
  check(again == plain);

  // Compression may respell a suffix in the case of an earlier name, and only
  // that.
  zt::dns::dname_cache_t cache;
  bytes_t compressed;
  check(encode(m1, &cache, compressed));
  message_t m3;
  check(decode(compressed, m3));
  if (!whole(m1, plain) || !whole(m1, compressed)) return 0;
  check(compressed.size() <= plain.size());
  bytes_t expanded;
  check(encode(m3, nullptr, expanded));
  check(lowered(expanded) == lowered(plain));
  return 0;
}
