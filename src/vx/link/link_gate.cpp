/*
 * Picks the party a peer's links are counted by and weighs one more link against counts the caller
 * took. The party's own bound is tested first, then the shared rule over sources, whose answer is
 * translated into this gate's verdicts. Nothing here changes a count, so the counts passed in must
 * be current for each new link.
 */
#include "vx/link/link_gate.hpp"

#include <string_view>

#include "share/party.hpp"

namespace vx::link {

namespace {
constexpr std::string_view address_key_prefix = "address ";
}

std::string peer_key_of(const std::string& proved_key, const boost::asio::ip::address& from) {
  if (!proved_key.empty()) return proved_key;
  return std::string(address_key_prefix) + share::unmapped(from).to_string();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool is_address_key(const std::string& party) { return party.rfind(address_key_prefix, 0) == 0; }

link_gate_t::verdict_t link_gate_t::check(const held_links_t& held, bool proved_key) const {
  // The party's own bound first: one key or address past it is told so,
  // even when its source or the whole table is full too.
  if (proved_key && held.of_key >= limits_.per_key) return verdict_t::key_full;
  // The count leaves out the new link, hence >=: with a bound of 8, the eighth is let through and
  // the ninth refused.
  if (!proved_key && held.of_key >= limits_.per_address) return verdict_t::address_full;
  switch (share::rule_t(limits_.sources).check(held.sources)) {
    case share::verdict_t::admit:
      return verdict_t::admit;
    case share::verdict_t::take_place:
      return verdict_t::displace_most;
    case share::verdict_t::over_share:
      return verdict_t::source_share;
    case share::verdict_t::party_full:
    case share::verdict_t::node_full:
      return verdict_t::full;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return verdict_t::full;
}

const char* link_gate_t::describe(verdict_t verdict) {
  switch (verdict) {
    case verdict_t::admit:
      return "admitted";
    case verdict_t::displace_most:
      return "admitted in place of a link of the source that holds most";
    case verdict_t::key_full:
      return "its key holds as many links as it may";
    case verdict_t::address_full:
      return "it proved no key, and its address holds as many such links as it may";
    case verdict_t::source_share:
      return "its source holds its share of the links left";
    case verdict_t::full:
      return "peers hold as many links as they may";
  }
  return "refused";
}

}  // namespace vx::link
