#include "io/read_allowance.hpp"

#include <iterator>
#include <utility>


namespace vx::io {
namespace {

// Whether a party holding `held` may take `bytes` more within the most one
// party may hold.
constexpr bool within_party_limit(std::size_t held, std::size_t bytes, std::size_t party_limit) {
  return bytes <= party_limit && held <= party_limit - bytes;
}

}  // namespace

std::size_t read_allowance_t::party_share() const {
  const std::size_t others = claiming_parties_ == 0 ? 0 : claiming_parties_ - 1;
  return share::rule_t(read_allowance_share(limit_, party_limit_)).even_share(others);
}

std::size_t read_allowance_t::held_by(const party_t& party) const {
  const auto found = parties_.find(party);
  return found == parties_.end() ? 0 : found->second.held;
}

read_allowance_t::share_position_t read_allowance_t::join(const party_t& party) {
  const auto position = parties_.try_emplace(party).first;
  ++position->second.members;
  const auto share = shares_.emplace(shares_.end());
  share->party = position;
  share->serial = next_serial_++;
  return share;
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
  relist(*share);
}

void read_allowance_t::end_claim(share_position_t share) {
  share->claim = 0;
  if (--share->party->second.claiming == 0) --claiming_parties_;
  relist(*share);
}

void read_allowance_t::relist(share_t& share) {
  const bool over_claim = share.claim != 0 && share.held == 0 && share.claim > party_limit_;
  const bool unclaimed = share.claim == 0 && share.held != 0;
  if (over_claim != share.listed_over_claim) over_claim ? ++over_claims_ : --over_claims_;
  if (unclaimed != share.listed_unclaimed) unclaimed ? ++unclaimed_holders_ : --unclaimed_holders_;
  share.listed_over_claim = over_claim;
  share.listed_unclaimed = unclaimed;

  // The orders hold a share as it was when it came in: it leaves them and
  // comes back as it is now. A claim below what the share holds wraps, as in
  // can_end_now: it wants more than can ever be free.
  party_state_t& party = share.party->second;
  const bool under_way = share.claim != 0;
  const std::size_t wanted = share.claim - share.held;
  if (share.listed_under_way &&
      (!under_way || share.among_all.wanted != wanted || share.among_all.held != share.held)) {
    under_way_.erase(share.among_all);
    party.under_way.erase(share.among_party);
    share.listed_under_way = false;
  }
  if (under_way && !share.listed_under_way) {
    for (auto* node : {&share.among_all, &share.among_party}) {
      node->wanted = wanted;
      node->held = share.held;
      node->serial = share.serial;
    }
    under_way_.insert(share.among_all);
    party.under_way.insert(share.among_party);
    share.listed_under_way = true;
  }
  relist_room(party);
}

void read_allowance_t::relist_room(party_state_t& party) {
  const bool short_of_room = !party.under_way.empty() &&
                             (party.held > party_limit_ || party.under_way.need() > party_limit_ - party.held);
  if (short_of_room != party.listed_short) short_of_room ? ++parties_short_ : --parties_short_;
  party.listed_short = short_of_room;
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
  const std::size_t free = limit_ - taken_ - bytes;
  // Weighed as if taken. all_can_finish may put the share in the orders as
  // it would hold; a refusal puts it back.
  share->held += bytes;
  party.held += bytes;
  const bool safe = all_can_finish(free, *share);
  share->held -= bytes;
  party.held -= bytes;
  if (!safe) {
    relist(*share);
    return false;
  }
  share->held += bytes;
  set_held(share->party, party.held + bytes);
  relist(*share);
  taken_ += bytes;
  return true;
}

// Every state the allowance accepts lets all shares end. A share that can
// end right after a take, with what is left free, gives back all it holds
// then, and what remains is that state less one share: a share fewer
// never keeps the others from ending. So no walk over the shares is needed.
bool read_allowance_t::can_end_now(const share_t& share, std::size_t free) const {
  const std::size_t wanted = share.claim - share.held;
  return wanted <= free && within_party_limit(share.party->second.held, wanted, party_limit_);
}

void read_allowance_t::set_held(party_position_t party, std::size_t held) {
  party_state_t& state = party->second;
  if (!state.waiting_bytes.empty() && held != state.held) {
    waiting_parties_.erase({state.held, &state});
    waiting_parties_.insert({held, &state});
  }
  state.held = held;
}

void read_allowance_t::give_back(share_position_t share) {
  const bool ended = share->held != 0 || share->claim != 0;
  taken_ -= share->held;
  set_held(share->party, share->party->second.held - share->held);
  share->held = 0;
  if (share->claim != 0) {
    end_claim(share);
  } else {
    relist(*share);
  }
  if (ended) wake_fitting();
}

read_allowance_t::wait_position_t read_allowance_t::wait(share_position_t share, std::size_t bytes, waiter_t waiter) {
  party_state_t& party = share->party->second;
  if (party.waiting_bytes.empty()) waiting_parties_.insert({party.held, &party});
  const auto among_party = party.waiting_bytes.insert(bytes);
  const auto among_all = waiting_bytes_.insert(bytes);
  const auto position = waiters_.insert(waiters_.end(), wait_t{share, bytes, std::move(waiter), among_all, among_party});
  if (share->held != 0) {
    position->under_way = true;
    position->among_under_way = under_way_waiters_.insert(under_way_waiters_.end(), position);
  }
  return position;
}

void read_allowance_t::unlist(const wait_t& wait) {
  party_state_t& party = wait.share->party->second;
  waiting_bytes_.erase(wait.among_all);
  party.waiting_bytes.erase(wait.among_party);
  if (party.waiting_bytes.empty()) waiting_parties_.erase({party.held, &party});
  if (wait.under_way) under_way_waiters_.erase(wait.among_under_way);
}

void read_allowance_t::cancel(wait_position_t position) {
  unlist(*position);
  waiters_.erase(position);
  // Those it held back may go on now.
  wake_fitting();
}

read_allowance_t::below_share_t read_allowance_t::waiting_below_share() const {
  below_share_t below;
  // Every waiter has a claim: with one party claiming, no other party waits.
  if (claiming_parties_ < 2) return below;
  const std::size_t share = party_share();
  // A party's smallest wait fits its limit if any does.
  for (const auto& [held, party] : waiting_parties_) {
    if (held >= share) break;
    if (!within_party_limit(held, *party->waiting_bytes.begin(), party_limit_)) continue;
    if (below.first == nullptr) {
      below.first = party;
    } else {
      below.more = true;
      break;
    }
  }
  return below;
}

bool read_allowance_t::yields(party_position_t party, const below_share_t& below) const {
  const party_state_t& state = party->second;
  const bool other_waits = below.more || (below.first != nullptr && below.first != &state);
  // A party that holds nothing never steps aside, so that someone always may
  // start; one at its share is never below it, so no two parties each wait
  // for the other.
  return other_waits && state.held > 0 && state.held >= party_share();
}

read_allowance_t::party_state_t& read_allowance_t::in_line(party_state_t& party) {
  if (party.line != line_) {
    party.line = line_;
    party.older_waits = false;
    party.line_held = false;
  }
  return party;
}

bool read_allowance_t::stands_in_line(const wait_t& wait, const below_share_t& below) {
  party_state_t& party = in_line(wait.share->party->second);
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
  //
  // Once fewer bytes are free than any waiter asks for, or the waiting
  // party that holds least could not take that many, the rest of the walk
  // could only pass waiters over: it stops there, so that an event costs
  // about the waiters it wakes, not all that wait.
  const auto nothing_fits = [this] {
    if (waiting_bytes_.empty()) return true;
    const std::size_t least = *waiting_bytes_.begin();
    return limit_ - taken_ < least || !within_party_limit(waiting_parties_.begin()->first, least, party_limit_);
  };
  std::list<wait_t> woken;
  for (bool again = !nothing_fits(); again;) {
    again = false;
    start_line();
    below_share_t below = waiting_below_share();
    bool older_waits = false;
    bool stepped_aside = false;
    // The first waiter under way not yet walked past.
    auto next_under_way = under_way_waiters_.begin();
    for (auto wait = waiters_.begin(); wait != waiters_.end();) {
      if (nothing_fits()) {
        again = false;
        break;
      }
      // Behind one that stands in line only messages under way may pass:
      // the new ones between are passed over unseen. Some of them might have
      // stepped aside, so a take after them walks the line once more.
      if (older_waits && !wait->under_way) {
        if (next_under_way == under_way_waiters_.end()) break;
        stepped_aside = true;
        wait = *next_under_way;
      }
      if (wait->under_way) ++next_under_way;
      const auto next = std::next(wait);
      auto& party = in_line(wait->share->party->second);
      const bool may_pass =
          wait->share->held != 0 || (!older_waits && !party.older_waits && !yields(wait->share->party, below));
      if (may_pass && wait->bytes <= limit_ - taken_ && grant(wait->share, wait->bytes)) {
        unlist(*wait);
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

// Finishing a share never keeps another from finishing: it frees bytes,
// and room in its party. So the shares can all finish in some order exactly
// when they can in the order finish_order_t keeps, the one that wants least
// first, each finding what it wants among what is free and what the shares
// before it gave back: the bytes free against all shares, and each party's
// room (party_limit() less what it holds) against its own. The orders keep
// what each needs as shares change, so a take costs no walk over them.
//
// Without bytes held outside a claim two answers come sooner: a share that
// holds nothing and claims more than a party may hold never finishes, and
// a take after which its share can end at once leaves all able to end.
bool read_allowance_t::all_can_finish(std::size_t free, share_t& granted) {
  if (unclaimed_holders_ == 0) {
    if (over_claims_ - (granted.listed_over_claim ? 1 : 0) != 0) return false;
    if (can_end_now(granted, free)) return true;
  }
  relist(granted);
  return parties_short_ == 0 && under_way_.need() <= free;
}

}  // namespace vx::io
