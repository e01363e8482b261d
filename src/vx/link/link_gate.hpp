#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "share/rule.hpp"

namespace vx::link {

// Bounds on the links peers open to this node. An honest mesh holds one link
// per pair of nodes, two while both ends open one at once, and briefly one
// more while a failed link is still in use; but anyone who reaches the port
// with any RSA key can link, keys cost nothing to make (a new odd exponent
// for one modulus is a new key), and every link can hold ENGINE sessions, aux
// files and channels of its own.
// Links one peer key may hold here: four times what a pair needs at worst.
// Counted by the key the peer proved, never by the node id it states, which
// anybody can state for any node.
inline constexpr std::size_t max_links_per_key = 8;
// Links one address may hold here whose peers proved no key (nodes that
// link on their stated id alone, as nodes did before they proved keys): as
// many as one key, counted by what such a peer did prove, the address it
// connects from.
inline constexpr std::size_t max_links_per_address = 8;
// Links peers may hold here in all: far more neighbours than a mesh gives a
// node, and as many as handshakes may be under way.
inline constexpr std::size_t max_accepted_links = 1024;
// Those links are shared by source, since keys are free and sources are
// not: each source is admitted to this many while the node has room and not
// too many sources hold links (sources_sure_of_guaranteed_links), twice what
// one node's key may hold, so a few nodes behind one address link as they
// would alone...
inline constexpr std::size_t guaranteed_source_links = 16;
// ...and a quarter of the node's links is kept for sources below their fair
// share, so that the guaranteed links of 16 sources stay free whatever the
// sources that hold most do. A source below its fair share that finds the
// node full is admitted in place of a link of the source that holds most,
// while that one holds more than the fair share.
inline constexpr std::size_t source_link_reserve = max_accepted_links / 4;

// Links shared by source in a node of `node` links.
constexpr share::limits_t source_link_share(std::size_t node, std::size_t guaranteed, std::size_t reserve) {
  return {.node = node, .guaranteed = guaranteed, .reserve = reserve, .guaranteed_shrinks = true, .gives_way = true};
}
inline constexpr share::limits_t accepted_link_share =
    source_link_share(max_accepted_links, guaranteed_source_links, source_link_reserve);
// What one source alone may hold: a NAT with over a hundred nodes, each with
// both ends' links and a failed one.
inline constexpr std::size_t max_links_of_one_source = share::rule_t(accepted_link_share).most_one_party_holds();

// Both ends of a pair opening at once, and a failed link still in use.
static_assert(max_links_per_key >= 3);
static_assert(max_links_per_address >= 3);
// One key or address never holds the whole table.
static_assert(max_links_per_key < max_accepted_links);
static_assert(max_links_per_address < max_accepted_links);
// A node alone on its source meets its own bound before the source's share.
static_assert(max_links_per_key <= guaranteed_source_links && max_links_per_address <= guaranteed_source_links);
static_assert(source_link_reserve >= 16 * guaranteed_source_links);
static_assert(max_links_of_one_source >= 100 * 3);
// One source leaves the shared room to others, and the reserve besides.
static_assert(max_links_of_one_source + source_link_reserve < max_accepted_links);
// In a full node each source is sure of its guaranteed links while there are
// no more sources than this, which fill it with them...
inline constexpr std::size_t sources_sure_of_guaranteed_links = max_accepted_links / guaranteed_source_links;
static_assert(share::rule_t(accepted_link_share).even_share(sources_sure_of_guaranteed_links - 1) ==
              guaranteed_source_links);
static_assert(share::rule_t(accepted_link_share).even_share(sources_sure_of_guaranteed_links) <
              guaranteed_source_links);
// ...and with more of an even part of the node: a source holding nothing
// still gets a link up to a source for every link, and since the shares all
// fit the node, a full node always has a source above the share to give way.
static_assert(share::rule_t(accepted_link_share).even_share(max_accepted_links - 1) == 1);
static_assert(share::rule_t(accepted_link_share).even_share(max_accepted_links) == 0);
static_assert(share::rule_t(accepted_link_share).shares_fit_the_node());

struct accepted_link_limits_t {
  std::size_t per_key = max_links_per_key;
  std::size_t per_address = max_links_per_address;
  share::limits_t sources = accepted_link_share;
};

// What a peer's accepted links are counted by: the fingerprint of the key it
// proved (key_fingerprint), or, when it proved none, "address " and the
// address it connects from (an IPv4 peer of an IPv6 listener as its IPv4
// address), which no key's fingerprint resembles.
std::string peer_key_of(const std::string& proved_key, const boost::asio::ip::address& from);
// True for a party that peer_key_of made from an address.
bool is_address_key(const std::string& party);

// The accepted links stored, as the gate weighs a new one.
struct held_links_t {
  // By source (share::party_t), as they weigh one more of the new link's.
  share::holdings_t sources;
  // Of the new link's key (peer_key_of): its key, or its address when it
  // proved no key.
  std::size_t of_key = 0;
};

// Decides whether a link that finished its handshake is stored, from the
// links peers hold now. Pure: the caller counts.
class link_gate_t {
public:
  // displace_most: stored in place of a link of the source that holds most,
  // which the caller closes.
  enum class verdict_t { admit, displace_most, key_full, address_full, source_share, full };
  static constexpr std::size_t verdict_count = 6;

  explicit link_gate_t(const accepted_link_limits_t& limits = {}) : limits_(limits) {}

  verdict_t check(const held_links_t& held, bool proved_key) const;

  const accepted_link_limits_t& limits() const noexcept { return limits_; }

  // The reason a refused link is given in the log.
  static const char* describe(verdict_t verdict);

private:
  accepted_link_limits_t limits_;
};

}  // namespace vx::link
