#include "vx/link/link_gate.hpp"

#include <string_view>

namespace vx::link {

namespace {
constexpr std::string_view address_party_prefix = "address ";
}

std::string link_party(const std::string& proved_key, const boost::asio::ip::address& from) {
  if (!proved_key.empty()) return proved_key;
  boost::asio::ip::address address = from;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return std::string(address_party_prefix) + address.to_string();
}

bool is_address_party(const std::string& party) { return party.rfind(address_party_prefix, 0) == 0; }

link_gate_t::verdict_t link_gate_t::check(std::size_t links, std::size_t links_of_party, bool proved_key) const {
  // The party's own bound first: one key or address past it is told so,
  // even when the whole table is full too.
  if (proved_key && links_of_party >= limits_.per_key) return verdict_t::key_full;
  if (!proved_key && links_of_party >= limits_.per_address) return verdict_t::address_full;
  if (links >= limits_.total) return verdict_t::full;
  return verdict_t::admit;
}

const char* link_gate_t::describe(verdict_t verdict) {
  switch (verdict) {
    case verdict_t::admit:
      return "admitted";
    case verdict_t::key_full:
      return "its key holds as many links as it may";
    case verdict_t::address_full:
      return "it proved no key, and its address holds as many such links as it may";
    case verdict_t::full:
      return "peers hold as many links as they may";
  }
  return "refused";
}

}  // namespace vx::link
