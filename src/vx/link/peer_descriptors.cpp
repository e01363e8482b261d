/*
 * Counts descriptors by handing out holds on the shared count; neither form weighs a limit.
 */
#include "vx/link/peer_descriptors.hpp"

namespace vx::link {

peer_descriptors_t::hold_t peer_descriptors_t::take(const share::party_t& party) { return hold_t(holders_, party); }

peer_descriptors_t::hold_t peer_descriptors_t::take(const share::party_t& party, closable_t& closable,
                                                    std::uint64_t order) {
  hold_t hold(holders_, party);
  // Without this step the hold counts but offers nothing to close.
  hold.join(order, closable);
  return hold;
}

}  // namespace vx::link
