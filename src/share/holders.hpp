#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "share/party.hpp"
#include "share/rule.hpp"

namespace vx::share {

// The parties of one pool by what they hold, kept as work starts and ends,
// so that every question a share asks costs a look-up, whatever the number
// of parties and of what they hold: what one party holds, all hold, the
// party that holds most besides the asking one, and the newest of what that
// party could give up (its members). Of parties that hold as much, the one
// that came to hold it first counts as holding most: one that just gave way
// is not the next to. Members are what a pool closes when a
// party gives way (a handshake, a link, a connection, a channel with aux
// sessions), each with an order the caller gives: the greatest is the
// newest. A member counts nothing by itself: the caller adds what it holds.
template <class Member>
class holders_t {
  struct entry_t {
    amount_t held = 0;
    // When it came to hold that: the later, the lower among equals.
    std::uint64_t since = 0;
    std::map<std::uint64_t, Member*> members;
  };
  // What orders the parties: what they hold, then the earliest to hold it.
  using rank_t = std::tuple<amount_t, std::uint64_t, party_t>;
  static rank_t rank(const typename std::unordered_map<party_t, entry_t>::value_type& entry) {
    return {entry.second.held, ~entry.second.since, entry.first};
  }
  using entries_t = std::unordered_map<party_t, entry_t>;
  // Stays valid while the party is in the map: a rehash moves no element.
  using slot_t = typename entries_t::value_type*;

public:
  // A member's place, until it leaves.
  class position_t {
  public:
    position_t() = default;
    const party_t& party() const { return entry_->first; }

  private:
    friend class holders_t;
    position_t(slot_t entry, typename std::map<std::uint64_t, Member*>::iterator member)
        : entry_(entry), member_(member) {}
    slot_t entry_ = nullptr;
    typename std::map<std::uint64_t, Member*>::iterator member_;
  };

  // The party that gives way, what it holds, and its newest member.
  struct giver_t {
    party_t party;
    amount_t held;
    Member* member;
  };

  holders_t() = default;
  holders_t(const holders_t&) = delete;
  holders_t& operator=(const holders_t&) = delete;

  amount_t all() const noexcept { return all_; }
  // Parties that hold any.
  std::size_t parties() const noexcept { return by_held_.size(); }
  amount_t held_by(const party_t& party) const {
    const auto found = entries_.find(party);
    return found == entries_.end() ? 0 : found->second.held;
  }

  void add(const party_t& party, amount_t amount = 1) {
    if (amount == 0) return;
    const slot_t entry = &*entries_.try_emplace(party).first;
    set_held(entry, entry->second.held + amount);
    all_ += amount;
  }
  void remove(const party_t& party, amount_t amount = 1) {
    const auto found = entries_.find(party);
    if (found == entries_.end() || amount == 0) return;
    const slot_t entry = &*found;
    if (amount > entry->second.held) amount = entry->second.held;
    set_held(entry, entry->second.held - amount);
    all_ -= amount;
    forget_if_empty(entry);
  }

  // What the parties hold, as one more for `party` is weighed.
  holdings_t holdings(const party_t& party) const {
    const amount_t own = held_by(party);
    return {.party = own,
            .node = all_,
            .most_of_another = most_other_than(party).value_or(std::pair<party_t, amount_t>{party, 0}).second,
            .other_parties = by_held_.size() - (own > 0 ? 1 : 0)};
  }

  // The party other than `except` that holds most, and how many; none while
  // no other holds any. At most two steps from the top.
  std::optional<std::pair<party_t, amount_t>> most_other_than(const party_t& except) const {
    for (auto top = by_held_.rbegin(); top != by_held_.rend(); ++top) {
      if (std::get<2>(*top) != except) return std::make_pair(std::get<2>(*top), std::get<0>(*top));
    }
    return std::nullopt;
  }

  // Visits the parties that hold any from the one that holds most down,
  // with what each holds and its members oldest first, while `visit`
  // returns true: for a caller that stops within a few steps.
  template <class Visit>
  void from_most(Visit visit) const {
    for (auto top = by_held_.rbegin(); top != by_held_.rend(); ++top) {
      const party_t& party = std::get<2>(*top);
      if (!visit(party, std::get<0>(*top), entries_.find(party)->second.members)) return;
    }
  }

  position_t join(const party_t& party, std::uint64_t order, Member& member) {
    const slot_t entry = &*entries_.try_emplace(party).first;
    const bool first = entry->second.members.empty();
    const auto place = entry->second.members.emplace(order, &member).first;
    if (first && entry->second.held > 0) with_members_.insert(rank(*entry));
    return {entry, place};
  }
  void leave(const position_t& position) {
    const slot_t entry = position.entry_;
    entry->second.members.erase(position.member_);
    if (entry->second.members.empty() && entry->second.held > 0) with_members_.erase(rank(*entry));
    forget_if_empty(entry);
  }
  // The members of `party`, oldest first.
  const std::map<std::uint64_t, Member*>* members_of(const party_t& party) const {
    const auto found = entries_.find(party);
    return found == entries_.end() ? nullptr : &found->second.members;
  }

  // Of the parties other than `except` that have a member, the one that
  // holds most, and its newest member; none when no such party holds more
  // than `share`.
  std::optional<giver_t> newest_of_most_other_than(const party_t& except, amount_t share = 0) const {
    return newest_of_most_but(&except, share);
  }
  // The same among all parties with a member.
  std::optional<giver_t> newest_of_most(amount_t share = 0) const { return newest_of_most_but(nullptr, share); }

private:
  std::optional<giver_t> newest_of_most_but(const party_t* except, amount_t share) const {
    for (auto top = with_members_.rbegin(); top != with_members_.rend() && std::get<0>(*top) > share; ++top) {
      const party_t& party = std::get<2>(*top);
      if (except != nullptr && party == *except) continue;
      const entry_t& entry = entries_.find(party)->second;
      return giver_t{party, entry.held, entry.members.rbegin()->second};
    }
    return std::nullopt;
  }

  void set_held(slot_t entry, amount_t held) {
    entry_t& state = entry->second;
    if (state.held == held) return;
    const bool listed = !state.members.empty();
    if (state.held > 0) {
      by_held_.erase(rank(*entry));
      if (listed) with_members_.erase(rank(*entry));
    }
    state.held = held;
    state.since = ++changes_;
    if (held > 0) {
      by_held_.insert(rank(*entry));
      if (listed) with_members_.insert(rank(*entry));
    }
  }
  void forget_if_empty(slot_t entry) {
    if (entry->second.held != 0 || !entry->second.members.empty()) return;
    const party_t party = entry->first;
    entries_.erase(party);
  }

  entries_t entries_;
  amount_t all_ = 0;
  // Each party that holds any, and each of those with a member, by what it
  // holds: the one that holds most last.
  std::set<rank_t> by_held_;
  std::set<rank_t> with_members_;
  std::uint64_t changes_ = 0;
};

}  // namespace vx::share
