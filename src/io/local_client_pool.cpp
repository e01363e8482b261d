#include "io/local_client_pool.hpp"

#include <algorithm>
#include <iterator>

#include "io/descriptor_limit.hpp"

namespace vx::io {

std::size_t local_client_pool_t::held_by(uid_t uid) const {
  const auto found = uids_.find(uid);
  return found == uids_.end() ? 0 : found->second.members.size();
}

local_client_pool_t::position_t local_client_pool_t::add(uid_t uid, member_t& member) {
  const auto state = uids_.try_emplace(uid).first;
  auto& members = state->second.members;
  const std::size_t before = members.size();
  const auto position = members.insert(members.end(), &member);
  ++count_;
  recount(state, before, before + 1);
  return {state, position};
}

void local_client_pool_t::remove(const position_t& position) {
  auto& members = position.uid->second.members;
  const std::size_t before = members.size();
  members.erase(position.member);
  --count_;
  recount(position.uid, before, before - 1);
  if (members.empty()) uids_.erase(position.uid);
}

void local_client_pool_t::recount(uid_position_t uid, std::size_t from, std::size_t to) {
  if (from != 0) by_holdings_.erase({from, uid->first});
  if (to != 0) by_holdings_.insert({to, uid->first});
}

uid_holdings_t local_client_pool_t::holdings(uid_t uid, std::optional<uid_t> gone) const {
  const auto less = [&](uid_t of) { return gone && *gone == of ? std::size_t{1} : std::size_t{0}; };
  uid_holdings_t held;
  held.of_uid = held_by(uid) - std::min(held_by(uid), less(uid));
  held.all = count_ - std::min(count_, gone ? std::size_t{1} : std::size_t{0});
  held.other_uids = by_holdings_.size() - (held_by(uid) != 0 ? 1 : 0);
  if (gone && *gone != uid && held_by(*gone) == 1) --held.other_uids;
  // Leaving one out lowers one uid by one: the most is among the first two
  // others.
  std::size_t looked = 0;
  for (auto top = by_holdings_.rbegin(); top != by_holdings_.rend() && looked < 2; ++top) {
    if (top->second == uid) continue;
    ++looked;
    held.most_of_another = std::max(held.most_of_another, top->first - less(top->second));
  }
  return held;
}

local_client_pool_t::member_t* local_client_pool_t::newest_idle_of_most(uid_t uid, std::size_t share,
                                                                        const member_t* spared,
                                                                        std::optional<uid_t> gone) const {
  // The one `gone` leaves counts no more: the uid that gave way elsewhere
  // gives way here only while it still holds more than the share.
  for (auto top = by_holdings_.rbegin(); top != by_holdings_.rend() && top->first > share; ++top) {
    if (top->second == uid) continue;
    if (gone && *gone == top->second && top->first - 1 <= share) continue;
    const auto& members = uids_.find(top->second)->second.members;
    for (auto member = members.rbegin(); member != members.rend(); ++member) {
      if (*member != spared && (*member)->idle()) return *member;
    }
  }
  return nullptr;
}

std::shared_ptr<local_client_pool_t> local_client_descriptors() {
  static const auto pool =
      std::make_shared<local_client_pool_t>([] { return local_client_descriptor_part(descriptor_limit()); });
  return pool;
}

}  // namespace vx::io
