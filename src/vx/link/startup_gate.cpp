#include "vx/link/startup_gate.hpp"

#include <algorithm>

#include "io/descriptor_limit.hpp"

namespace vx::link {

startup_gate_t::verdict_t startup_gate_t::check(const share::holdings_t& handshakes, int descriptor,
                                                std::size_t descriptor_limit, unsigned draw,
                                                const share::holdings_t& descriptors) const {
  const auto held = descriptor_verdict(descriptor, descriptor_limit, descriptors);
  const bool out = held == share::verdict_t::node_full || held == share::verdict_t::take_place;
  // Only a source below its share of the descriptors takes the place of a
  // link: one that holds its share already would just trade one for another.
  const bool may_displace_link = held == share::verdict_t::take_place;
  const std::size_t pending = handshakes.node;
  const std::size_t of_source = handshakes.party;
  const std::size_t share =
      share::rule_t(handshake_share(out ? pending : limits_.full)).even_share(handshakes.other_parties);
  if (of_source < share) {
    if (!out && pending < limits_.full)
      return held == share::verdict_t::over_share ? verdict_t::descriptor_share : verdict_t::admit;
    // Past its share of the descriptors a source takes no handshake's place
    // either: it would gain on the others, and the one that gave way would
    // take the place back at once.
    if (held == share::verdict_t::over_share) return verdict_t::descriptor_share;
    if (held == share::verdict_t::node_full) return verdict_t::descriptors_reserved;
    if (handshakes.most_of_another > share) return verdict_t::displace_most;
    if (may_displace_link) return verdict_t::displace_link;
    return out ? verdict_t::descriptors_reserved : verdict_t::full;
  }
  if (out) {
    if (!may_displace_link) return verdict_t::descriptors_reserved;
    return of_source >= limits_.per_source ? verdict_t::source_full : verdict_t::displace_link;
  }
  if (held == share::verdict_t::over_share) return verdict_t::descriptor_share;
  if (of_source >= limits_.per_source) return verdict_t::source_full;
  if (pending >= limits_.full) return verdict_t::full;
  if (draw < drop_percent(pending)) return verdict_t::dropped_early;
  return verdict_t::admit;
}

startup_gate_t::verdict_t startup_gate_t::unless_link_refused(verdict_t verdict, share::verdict_t links) {
  if (verdict != verdict_t::displace_most && verdict != verdict_t::displace_link) return verdict;
  if (links == share::verdict_t::over_share || links == share::verdict_t::node_full) return verdict_t::link_share;
  return verdict;
}

share::limits_t startup_gate_t::descriptor_share(std::size_t descriptor_limit) const {
  return peer_descriptor_share(descriptor_limit, limits_.descriptor_reserve, limits_.guaranteed_descriptors);
}

share::limits_t startup_gate_t::handshake_share(std::size_t room) const {
  share::limits_t limits = link::handshake_share;
  limits.node = room;
  limits.guaranteed = limits_.per_source;
  return limits;
}

share::verdict_t startup_gate_t::descriptor_verdict(int descriptor, std::size_t descriptor_limit,
                                                    const share::holdings_t& descriptors) const {
  share::limits_t limits = descriptor_share(descriptor_limit);
  // A descriptor this high means that the others below the ceiling are
  // taken (by local clients or the daemon's own files beyond their part):
  // the peers then share no more than they hold.
  if (in_reserve(descriptor, descriptor_limit)) limits.node = std::min(limits.node, descriptors.node);
  return share::rule_t(limits).check(descriptors);
}

bool startup_gate_t::out_of_descriptors(int descriptor, std::size_t descriptor_limit,
                                        const share::holdings_t& descriptors) const {
  const auto held = descriptor_verdict(descriptor, descriptor_limit, descriptors);
  return held == share::verdict_t::node_full || held == share::verdict_t::take_place;
}

std::size_t startup_gate_t::room(int descriptor, std::size_t descriptor_limit, std::size_t pending,
                                 const share::holdings_t& descriptors) const {
  // Out of descriptors the node holds no more handshakes than it has under
  // way, and those are shared as in a full node of that many.
  return out_of_descriptors(descriptor, descriptor_limit, descriptors) ? pending : limits_.full;
}

bool startup_gate_t::in_reserve(int descriptor, std::size_t descriptor_limit) const {
  // Descriptors are handed out lowest first: a new one this high means that
  // few are left below the limit, and those belong to the reserve.
  return descriptor >= 0 && static_cast<std::size_t>(descriptor) >= descriptor_ceiling(descriptor_limit);
}

unsigned startup_gate_t::drop_percent(std::size_t pending) const {
  if (pending < limits_.begin) return 0;
  if (pending >= limits_.full) return 100;
  const std::size_t span = limits_.full - limits_.begin;
  return limits_.rate_percent +
         static_cast<unsigned>((100 - limits_.rate_percent) * (pending - limits_.begin) / span);
}

std::size_t startup_gate_t::descriptor_ceiling(std::size_t descriptor_limit) const {
  return io::descriptor_ceiling(descriptor_limit, limits_.descriptor_reserve);
}

const char* startup_gate_t::describe(verdict_t verdict) {
  switch (verdict) {
    case verdict_t::admit:
      return "admitted";
    case verdict_t::descriptors_reserved:
      return "the descriptors left are reserved";
    case verdict_t::source_full:
      return "too many handshakes under way from its source";
    case verdict_t::dropped_early:
      return "many handshakes under way, dropped at random";
    case verdict_t::full:
      return "too many handshakes under way";
    case verdict_t::displace_most:
      return "admitted in place of a handshake of the source that holds most";
    case verdict_t::descriptor_share:
      return "its source holds its share of the descriptors left to peers";
    case verdict_t::displace_link:
      return "admitted in place of a link of the source that holds most descriptors";
    case verdict_t::link_share:
      return "its source holds its share of the links peers may hold";
  }
  return "refused";
}

}  // namespace vx::link
