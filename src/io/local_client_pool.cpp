/*
 * Keeps count of clients by uid and tells how much a uid holds and which idle client could give
 * way. The position that add returns is what remove needs later. Both queries can answer as if the
 * uid `gone` held one client less, without changing the counts.
 */
#include "io/local_client_pool.hpp"

#include <algorithm>

#include "io/descriptor_limit.hpp"

namespace vx::io {

local_client_pool_t::position_t local_client_pool_t::add(const share::party_t& uid, member_t& member) {
  holders_.add(uid);
  // The rising number orders a uid's members by arrival, so newest_idle_of_most finds the newest
  // at the back.
  return holders_.join(uid, ++added_, member);
}

void local_client_pool_t::remove(const position_t& position) {
  // Copied while the position is still held, since remove needs the uid after leave.
  const share::party_t uid = position.party();
  holders_.leave(position);
  holders_.remove(uid);
}

share::holdings_t local_client_pool_t::holdings(const share::party_t& uid,
                                                const std::optional<share::party_t>& gone) const {
  share::holdings_t held = holders_.holdings(uid);
  if (!gone) return held;
  const bool gone_is_uid = *gone == uid;
  if (gone_is_uid && held.party > 0) --held.party;
  if (held.node > 0) --held.node;
  // A uid drops out only with its last client: holding 1 it no longer counts, holding 2 it does.
  if (!gone_is_uid && holders_.held_by(*gone) == 1) --held.other_parties;
  // Leaving one out lowers one uid by one: the most is among the first two
  // others.
  held.most_of_another = 0;
  std::size_t looked = 0;
  // With others at 5 and 3 and `gone` the first, the most is max(4, 3) = 4; with 5 and 5 it stays
  // 5.
  holders_.from_most([&](const share::party_t& other, share::amount_t count, const auto&) {
    if (other == uid) return true;
    held.most_of_another = std::max(held.most_of_another, count - (other == *gone ? 1 : 0));
    return ++looked < 2;
  });
  return held;
}

local_client_pool_t::member_t* local_client_pool_t::newest_idle_of_most(const share::party_t& uid, std::size_t share,
                                                                        const member_t* spared,
                                                                        const std::optional<share::party_t>& gone) const {
  member_t* found = nullptr;
  // The one `gone` leaves counts no more: the uid that gave way elsewhere
  // gives way here only while it still holds more than the share.
  holders_.from_most([&](const share::party_t& other, share::amount_t count, const auto& members) {
    // The walk goes from the largest holder down, so no later uid exceeds the share either. Null
    // is returned if nothing was found by then.
    if (count <= share) return false;
    // With a share of 4, a `gone` uid holding 5 is passed over, as 5 - 1 = 4; holding 6 it still
    // qualifies.
    if (other == uid || (gone && *gone == other && count - 1 <= share)) return true;
    for (auto member = members.rbegin(); member != members.rend(); ++member) {
      if (member->second != spared && member->second->idle()) {
        found = member->second;
        return false;
      }
    }
    return true;
  });
  return found;
}

std::shared_ptr<local_client_pool_t> local_client_descriptors() {
  // Built on the first call and returned by each later one, so its users count against one
  // descriptor limit.
  static const auto pool =
      std::make_shared<local_client_pool_t>([] { return local_client_descriptor_part(descriptor_limit()); });
  return pool;
}

}  // namespace vx::io
