#include "io/read_allowance.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "io/party_share.hpp"

namespace vx::io {

std::size_t read_allowance_t::held_by(party_t party) const {
  const auto found = parties_.find(party);
  return found == parties_.end() ? 0 : found->second.held;
}

read_allowance_t::share_position_t read_allowance_t::join(party_t party) {
  const auto position = parties_.try_emplace(party).first;
  ++position->second.members;
  return shares_.insert(shares_.end(), share_t{0, 0, position});
}

void read_allowance_t::leave(share_position_t share) {
  give_back(share);
  const auto party = share->party;
  shares_.erase(share);
  if (--party->second.members == 0) parties_.erase(party);
}

void read_allowance_t::claim(share_position_t share, std::size_t bytes) {
  if (bytes == 0) {
    if (share->claim == 0) return;
    end_claim(share);
    // Fewer parties share the allowance now: those that stepped aside may go on.
    return wake_fitting();
  }
  if (share->claim == 0 && share->party->second.claiming++ == 0) ++claiming_parties_;
  share->claim = bytes;
}

void read_allowance_t::end_claim(share_position_t share) {
  share->claim = 0;
  if (--share->party->second.claiming == 0) --claiming_parties_;
}

bool read_allowance_t::take(share_position_t share, std::size_t bytes) {
  // A message that holds nothing yet starts behind the waiting ones:
  // otherwise new messages could take the bytes a waiting one needs, one
  // after another, for as long as their senders like.
  if (share->held == 0) {
    const below_share_t below = waiting_below_share();
    if (yields(share->party, below)) return false;
    start_line();
    for (const auto& wait : waiters_) {
      if (wait.share->party == share->party || stands_in_line(wait, below)) return false;
    }
  }
  return grant(share, bytes);
}

read_allowance_t::party_bound_t read_allowance_t::party_bound(share_position_t share, std::size_t bytes) const {
  if (!within_party_limit(share->party->second.held, bytes, party_limit_)) return party_bound_t::limit;
  if (share->held == 0 && yields(share->party, waiting_below_share())) return party_bound_t::share;
  return party_bound_t::none;
}

bool read_allowance_t::grant(share_position_t share, std::size_t bytes) {
  auto& party = share->party->second;
  if (bytes > limit_ - taken_ || share->held + bytes > share->claim ||
      !within_party_limit(party.held, bytes, party_limit_)) {
    return false;
  }
  share->held += bytes;
  party.held += bytes;
  const bool safe = all_can_finish(limit_ - taken_ - bytes);
  if (!safe) {
    share->held -= bytes;
    party.held -= bytes;
    return false;
  }
  taken_ += bytes;
  return true;
}

void read_allowance_t::give_back(share_position_t share) {
  const bool ended = share->held != 0 || share->claim != 0;
  taken_ -= share->held;
  share->party->second.held -= share->held;
  share->held = 0;
  if (share->claim != 0) end_claim(share);
  if (ended) wake_fitting();
}

read_allowance_t::wait_position_t read_allowance_t::wait(share_position_t share, std::size_t bytes, waiter_t waiter) {
  return waiters_.insert(waiters_.end(), wait_t{share, bytes, std::move(waiter)});
}

void read_allowance_t::cancel(wait_position_t position) {
  waiters_.erase(position);
  // Those it held back may go on now.
  wake_fitting();
}

read_allowance_t::below_share_t read_allowance_t::waiting_below_share() const {
  below_share_t below;
  // Every waiter has a claim: with one party claiming, no other party waits.
  if (claiming_parties_ < 2) return below;
  const std::size_t share = party_share(limit_, claiming_parties_);
  for (const auto& wait : waiters_) {
    const party_state_t* party = &wait.share->party->second;
    if (party->held >= share || !within_party_limit(party->held, wait.bytes, party_limit_)) continue;
    if (below.first == nullptr) {
      below.first = party;
    } else if (party != below.first) {
      below.more = true;
      break;
    }
  }
  return below;
}

bool read_allowance_t::yields(party_position_t party, const below_share_t& below) const {
  const party_state_t& state = party->second;
  const bool other_waits = below.more || (below.first != nullptr && below.first != &state);
  return yields_to_others(state.held, limit_, claiming_parties_, other_waits);
}

void read_allowance_t::start_line() {
  for (auto& [key, party] : parties_) {
    party.older_waits = false;
    party.line_held = false;
  }
}

bool read_allowance_t::stands_in_line(const wait_t& wait, const below_share_t& below) {
  party_state_t& party = wait.share->party->second;
  // A message under way is not passed even while its party steps aside:
  // waiting, it meets no deadline, so new messages that kept taking the
  // bytes it needs would keep it, and what it holds, for ever. A new message
  // behind one of its party that cannot go on cannot either.
  const bool stands = within_party_limit(party.held, wait.bytes, party_limit_) &&
                      (wait.share->held != 0 || (!party.line_held && !yields(wait.share->party, below)));
  if (!stands) party.line_held = true;
  return stands;
}

void read_allowance_t::wake_fitting() {
  // Each take is decided against the ones granted before it; the woken only
  // post their retries, so nothing changes underneath. A message under way
  // goes on whenever its bytes fit, so that it ends and gives back; one that
  // holds nothing yet never passes an older waiter of its own party or one
  // that stands in line, and waits while its party steps aside.
  std::list<wait_t> woken;
  for (bool again = true; again;) {
    again = false;
    start_line();
    below_share_t below = waiting_below_share();
    bool older_waits = false;
    bool stepped_aside = false;
    for (auto wait = waiters_.begin(); wait != waiters_.end();) {
      const auto next = std::next(wait);
      auto& party = wait->share->party->second;
      const bool may_pass =
          wait->share->held != 0 || (!older_waits && !party.older_waits && !yields(wait->share->party, below));
      if (may_pass && wait->bytes <= limit_ - taken_ && grant(wait->share, wait->bytes)) {
        woken.splice(woken.end(), waiters_, wait);
        below = waiting_below_share();
        // One that stepped aside for this party may go on now.
        if (stepped_aside) again = true;
      } else {
        party.older_waits = true;
        if (stands_in_line(*wait, below)) {
          older_waits = true;
        } else {
          stepped_aside = true;
        }
      }
      wait = next;
    }
  }
  for (auto& wait : woken) wait.waiter();
}

// Finishing a share never keeps another from finishing, so the shares that
// can finish, taken in any order until none can, decide. In the order of
// what they want one pass does unless a party's limit holds one back.
bool read_allowance_t::all_can_finish(std::size_t free) {
  struct under_way_t {
    std::size_t wanted;
    std::size_t held;
    party_state_t* party;
  };
  std::vector<under_way_t> under_way;
  for (const auto& share : shares_) {
    if (share.claim != 0) under_way.push_back({share.claim - share.held, share.held, &share.party->second});
  }
  std::sort(under_way.begin(), under_way.end(),
            [](const under_way_t& a, const under_way_t& b) { return a.wanted < b.wanted; });
  for (auto& [key, party] : parties_) party.trial_held = party.held;
  for (bool finished_one = true; finished_one && !under_way.empty();) {
    finished_one = false;
    std::size_t kept = 0;
    for (const auto& share : under_way) {
      if (share.wanted <= free && within_party_limit(share.party->trial_held, share.wanted, party_limit_)) {
        free += share.held;
        share.party->trial_held -= share.held;
        finished_one = true;
      } else {
        under_way[kept++] = share;
      }
    }
    under_way.resize(kept);
  }
  return under_way.empty();
}

}  // namespace vx::io
