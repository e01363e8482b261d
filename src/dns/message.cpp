#include "dns/message.hpp"

#include <algorithm>
#include <stdexcept>

namespace zt::dns {

namespace {

// Smallest wire sizes: a root name and the fixed fields. A count is only a
// claim of the sender; room is reserved for no more entries than the rest of
// the message can hold.
constexpr std::uint64_t min_question_size = 5;
constexpr std::uint64_t min_record_size = 11;

std::size_t bounded(std::uint16_t count, const decoder_t& d, std::uint64_t min_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, d.remaining() / min_size));
}

// Questions, answers and authorities: an OPT record among them is malformed.
template <class Entry>
void decode_entries(decoder_t& d, std::uint16_t count, std::uint64_t min_size, std::vector<Entry>& entries) {
  entries.clear();
  entries.reserve(bounded(count, d, min_size));
  for (unsigned i = 0; i < count; ++i) {
    if (d.at_opt()) throw_bad_format();
    entries.emplace_back().decode(d);
  }
}

// Each entry through a copy, committed when it fits. Returns the number
// written; `cut` tells whether one did not fit.
template <class Entry>
std::uint16_t encode_entries(encoder_t& e, const std::vector<Entry>& entries, dname_cache_t* cache, bool& cut) {
  std::uint16_t written = 0;
  for (const auto& entry : entries) {
    if (written == 0xFFFF) {
      cut = true;
      break;
    }
    encoder_t attempt = e;
    try {
      entry.encode(attempt, cache);
    } catch (const std::overflow_error&) {
      cut = true;
      break;
    }
    e = attempt;
    ++written;
  }
  return written;
}

}  // namespace

void message_t::decode(decoder_t& d) {
  edns.reset();
  id = d.read_u16();
  const std::uint16_t word = d.read_u16();
  const std::uint16_t question_count = d.read_u16();
  const std::uint16_t answer_count = d.read_u16();
  const std::uint16_t authority_count = d.read_u16();
  const std::uint16_t additional_count = d.read_u16();
  qr = word >> 15;
  opcode = (word >> 11) & 0xF;
  flags = (word >> 4) & 0x7F;
  rcode = static_cast<rcode_t>(word & 0xF);

  decode_entries(d, question_count, min_question_size, questions);
  decode_entries(d, answer_count, min_record_size, answers);
  decode_entries(d, authority_count, min_record_size, authorities);

  additionals.clear();
  additionals.reserve(bounded(additional_count, d, min_record_size));
  for (unsigned i = 0; i < additional_count; ++i) {
    if (!d.at_opt()) {
      additionals.emplace_back().decode(d);
      continue;
    }
    if (edns) throw_bad_format();
    edns = std::make_shared<edns::record_t>();
    edns->decode(d, rcode);
  }
}

void message_t::encode(encoder_t& e, dname_cache_t* cache) const {
  encoder_t header = e;
  encoder_t body = e;
  body.skip(header_size);

  bool cut = false;
  const std::uint16_t question_count = encode_entries(body, questions, cache, cut);
  const std::uint16_t answer_count = cut ? 0 : encode_entries(body, answers, cache, cut);
  const std::uint16_t authority_count = cut ? 0 : encode_entries(body, authorities, cache, cut);
  std::uint16_t additional_count = cut ? 0 : encode_entries(body, additionals, cache, cut);
  if (!cut && edns) {
    encoder_t attempt = body;
    try {
      edns->encode(attempt, rcode, cache);
      body = attempt;
      ++additional_count;
    } catch (const std::overflow_error&) {
      cut = true;
    }
  }

  std::uint16_t word = static_cast<std::uint16_t>((qr == 1 ? 0x8000 : 0) | (opcode & 0xF) << 11 |
                                                  (flags & 0x7F) << 4 | (rcode & 0xF));
  if (cut) word |= flag_tc << 4;
  header.write_u16(id);
  header.write_u16(word);
  header.write_u16(question_count);
  header.write_u16(answer_count);
  header.write_u16(authority_count);
  header.write_u16(additional_count);
  e = body;
}

}  // namespace zt::dns
