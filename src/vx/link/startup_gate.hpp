#pragma once

#include <cstddef>

#include "io/descriptor_limit.hpp"
#include "share/rule.hpp"

namespace vx::link {

// Bounds on connections that have not finished the handshake, after
// OpenSSH's MaxStartups (begin:rate:full) and PerSourceMaxStartups. A real
// mesh has one handshake per peer node under way at most, and rarely that.
// Handshakes under way from one source (share::party_t::source: an IPv4
// address or an IPv6 /64, a link-local one on each interface apart).
inline constexpr std::size_t max_handshakes_per_source = 32;
// Handshakes under way before new connections are dropped at random...
inline constexpr std::size_t handshake_drop_begin = 256;
// ...this percentage of them, rising linearly to all of them...
inline constexpr unsigned handshake_drop_rate_percent = 30;
// ...at this many handshakes under way.
inline constexpr std::size_t max_handshakes = 1024;
// One source alone never brings on the early drop, so others still start
// their handshakes however fast it connects.
static_assert(max_handshakes_per_source < handshake_drop_begin);
// The handshakes under way are shared by source like the links (with no
// reserve): each source is sure of the handshakes one source may have under
// way while few sources hold any, and of an even part of the node with more.
// A source below that share is never dropped at random, and in a full node it
// takes the place of the newest handshake of the source that holds most,
// while that one holds more than the share; so sources that keep silent
// connections in every slot cannot keep out the handshake of a source of its
// own.
inline constexpr share::limits_t handshake_share{.node = max_handshakes,
                                                 .guaranteed = max_handshakes_per_source,
                                                 .guaranteed_shrinks = true,
                                                 .gives_way = true};
// Up to this many sources each keep all their handshakes in a full node.
inline constexpr std::size_t sources_sure_of_all_handshakes = max_handshakes / max_handshakes_per_source;
static_assert(share::rule_t(handshake_share).even_share(sources_sure_of_all_handshakes - 1) ==
              max_handshakes_per_source);
// Even the last of a source for every slot is sure of one...
static_assert(share::rule_t(handshake_share).even_share(max_handshakes - 1) == 1);
// ...and the shares of all fit the node, so a full node holds a source above
// the share whenever a source below it asks.
static_assert(share::rule_t(handshake_share).shares_fit_the_node());
// Descriptors no accepted peer may take, so that links, OrsaD, local clients
// and the daemon's files still find some; at most a quarter of the limit
// (io::descriptor_ceiling).
inline constexpr std::size_t peer_descriptor_reserve = 1024;
// The descriptors peers hold together (a handshake under way, a link, an aux
// file kept for a link: one each) stay within their part of the limit
// (io::peer_descriptor_part) and are shared by source as the links are: each
// source is sure of this many while few sources hold any, its guaranteed
// links with an aux file or three each beside them...
inline constexpr std::size_t guaranteed_source_descriptors = 64;
// ...and this fraction of the part (a quarter) is kept for sources below
// their share. Under a low limit the part is the tighter bound, not the
// links' table; a source below its share that finds it full takes the place
// of the newest handshake or link of the source that holds most.
inline constexpr std::size_t source_descriptor_reserve_divisor = 4;

constexpr share::limits_t peer_descriptor_share(std::size_t descriptor_limit,
                                                std::size_t reserve = peer_descriptor_reserve,
                                                std::size_t guaranteed = guaranteed_source_descriptors) {
  const std::size_t part = io::peer_descriptor_part(descriptor_limit, reserve);
  return {.node = part,
          .guaranteed = guaranteed,
          .reserve = part / source_descriptor_reserve_divisor,
          .guaranteed_shrinks = true,
          .gives_way = true};
}
// Under the common limit of 1024 the part is 640: one source alone holds 272,
// five sources cannot hold it all past their shares, and the shares of every
// number of sources fit it.
static_assert(peer_descriptor_share(1024).node == 640);
static_assert(share::rule_t(peer_descriptor_share(1024)).most_one_party_holds() == 272);
static_assert(share::rule_t(peer_descriptor_share(1024)).shares_fit_the_node());
static_assert(share::rule_t(peer_descriptor_share(2048)).shares_fit_the_node());
// Ten sources are each sure of their guaranteed descriptors at 1024.
static_assert(share::rule_t(peer_descriptor_share(1024)).guaranteed(9) == guaranteed_source_descriptors);

struct startup_limits_t {
  std::size_t per_source = max_handshakes_per_source;
  std::size_t begin = handshake_drop_begin;
  unsigned rate_percent = handshake_drop_rate_percent;
  std::size_t full = max_handshakes;
  std::size_t descriptor_reserve = peer_descriptor_reserve;
  std::size_t guaranteed_descriptors = guaranteed_source_descriptors;
};

// Decides whether a newly accepted peer connection may start its handshake.
// Pure: the caller passes the descriptor, the limit (io::descriptor_limit), a
// random draw, and the handshakes under way and the descriptors peers hold,
// as they weigh one more for the connection's source (share::holders_t).
class startup_gate_t {
public:
  // displace_most: admitted in place of the newest handshake of the source
  // that holds most handshakes, which the caller ends first. displace_link:
  // admitted in place of the newest handshake, else the newest link, of the
  // source that holds most descriptors, which the caller ends first.
  enum class verdict_t {
    admit,
    descriptors_reserved,
    source_full,
    dropped_early,
    full,
    displace_most,
    descriptor_share,
    displace_link,
    link_share
  };
  static constexpr std::size_t verdict_count = 9;

  explicit startup_gate_t(const startup_limits_t& limits = {}) : limits_(limits) {}

  // `draw` is uniform in [0, 100): the early drop takes it when it is below
  // the drop percentage for the handshakes under way now.
  verdict_t check(const share::holdings_t& handshakes, int descriptor, std::size_t descriptor_limit, unsigned draw,
                  const share::holdings_t& descriptors = {}) const;

  // A connection that would end another source's handshake or link gives
  // up instead when its source would be refused the link it is for
  // (`links`: how the accepted links weigh one more of its source, known at
  // accept): nothing would take the place it frees.
  static verdict_t unless_link_refused(verdict_t verdict, share::verdict_t links);

  // How the descriptors peers hold weigh one more for the new connection's
  // source: their part of the limit, or no more than they hold once the
  // descriptor is in the reserve.
  share::verdict_t descriptor_verdict(int descriptor, std::size_t descriptor_limit,
                                      const share::holdings_t& descriptors) const;
  // The peers' descriptors shared by source under that limit.
  share::limits_t descriptor_share(std::size_t descriptor_limit) const;
  // Whether a new connection with that descriptor finds none left for it.
  bool out_of_descriptors(int descriptor, std::size_t descriptor_limit, const share::holdings_t& descriptors = {}) const;

  // The handshakes the node holds at most when a new connection has that
  // descriptor and `pending` are under way: all it may, or, once the
  // descriptor is in the reserve, no more than are under way now.
  std::size_t room(int descriptor, std::size_t descriptor_limit, std::size_t pending,
                   const share::holdings_t& descriptors = {}) const;
  // The handshakes under way shared by source in a node that holds `room`.
  share::limits_t handshake_share(std::size_t room) const;
  const startup_limits_t& limits() const noexcept { return limits_; }

  // Percent of new connections dropped with `pending` handshakes under way.
  unsigned drop_percent(std::size_t pending) const;
  // The lowest descriptor number an accepted peer may not hold.
  std::size_t descriptor_ceiling(std::size_t descriptor_limit) const;

  // The reason a refused connection is given in the log.
  static const char* describe(verdict_t verdict);

private:
  bool in_reserve(int descriptor, std::size_t descriptor_limit) const;

  startup_limits_t limits_;
};

}  // namespace vx::link
