#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "share/holders.hpp"
#include "share/party.hpp"
#include "share/rule.hpp"

namespace vx::channel::url {

// Whether `party_holds` may be let `amount` more in once the node holds
// nothing else; if not, it must first give some of its own back.
constexpr bool fits_alone(const share::rule_t& rule, share::amount_t party_holds, share::amount_t amount)
{
  return rule.check({.party = party_holds, .node = party_holds}, amount) == share::verdict_t::admit;
}

// What each party holds of one pool, taken and given back as its work
// starts and ends, and the work held until the pool has room for it. A
// party's held work goes in the order it came; of the parties with work
// held, the one that would hold least with its next work goes first, the
// one that has waited longest among equals, and no work that would leave
// its party holding more goes past it, held or newly read: room that frees
// goes to the parties with least under way, and a party with little never
// waits behind what others hold. Each step costs a few look-ups, however
// many parties and how much work wait: the order moves only as what a
// waiting party holds changes.
template <class Waiter>
class share_waiters_t {
  struct held_t {
    Waiter* waiter;
    share::amount_t amount;
    std::uint64_t since;
  };
  struct key_t {
    // What the party would hold with its next work.
    share::amount_t holds_with;
    std::uint64_t since;
    share::party_t party;

    // The least first, then the longest waiting.
    friend bool operator<(const key_t& a, const key_t& b)
    {
      if (a.holds_with != b.holds_with) return a.holds_with < b.holds_with;
      return a.since < b.since;
    }
  };
  using order_t = std::set<key_t>;
  struct waiting_t {
    std::list<held_t> held;
    // Its next work's place in the order, while that fits once the node
    // holds only the party's own.
    std::optional<typename order_t::iterator> place;
  };
  using parties_t = std::unordered_map<share::party_t, waiting_t>;
  // Stays valid while the party is in the map: a rehash moves no element.
  using slot_t = typename parties_t::value_type*;

public:
  // Work held, until it goes or leaves.
  class position_t {
  public:
    position_t() = default;

  private:
    friend class share_waiters_t;
    position_t(slot_t party, typename std::list<held_t>::iterator held) : party_(party), held_(held) {}
    slot_t party_ = nullptr;
    typename std::list<held_t>::iterator held_;
  };

  explicit share_waiters_t(const share::limits_t& limits) : rule_(limits) {}

  share_waiters_t(const share_waiters_t&) = delete;
  share_waiters_t& operator=(const share_waiters_t&) = delete;

  const share::rule_t& rule() const noexcept { return rule_; }
  share::amount_t all() const noexcept { return holders_.all(); }
  share::amount_t held_by(const share::party_t& party) const { return holders_.held_by(party); }
  // Parties with work held.
  std::size_t waiting_parties() const noexcept { return waiting_.size(); }

  // Whether `party` may take `amount` more now: the rule admits it, and no
  // held work goes first (its own, or another party's that would leave it
  // holding no more).
  bool fits(const share::party_t& party, share::amount_t amount) const
  {
    if (waiting_.contains(party)) return false;
    if (!order_.empty() && order_.begin()->holds_with <= holders_.held_by(party) + amount) return false;
    return admits(party, amount);
  }
  void take(const share::party_t& party, share::amount_t amount)
  {
    holders_.add(party, amount);
    weigh_again(party);
  }
  void give_back(const share::party_t& party, share::amount_t amount)
  {
    holders_.remove(party, amount);
    weigh_again(party);
  }

  // Holds `waiter`'s work of `amount` for `party` until next() gives it.
  position_t hold(const share::party_t& party, Waiter& waiter, share::amount_t amount)
  {
    const slot_t entry = &*waiting_.try_emplace(party).first;
    auto& held = entry->second.held;
    const auto place = held.insert(held.end(), held_t{&waiter, amount, ++serial_});
    if (place == held.begin()) weigh(entry);
    return {entry, place};
  }
  // The work no longer waits: it went, or its waiter has gone.
  void leave(const position_t& position)
  {
    auto& held = position.party_->second.held;
    const bool next = position.held_ == held.begin();
    held.erase(position.held_);
    if (next) weigh(position.party_);
  }

  // The waiter that goes first, if its held work fits now; none else. It
  // takes its work (take) and leaves (leave) before the next is asked for.
  Waiter* next() const
  {
    if (order_.empty()) return nullptr;
    const held_t& first = waiting_.find(order_.begin()->party)->second.held.front();
    return admits(order_.begin()->party, first.amount) ? first.waiter : nullptr;
  }

private:
  bool admits(const share::party_t& party, share::amount_t amount) const
  {
    return rule_.check(holders_.holdings(party), amount) == share::verdict_t::admit;
  }
  void weigh_again(const share::party_t& party)
  {
    const auto found = waiting_.find(party);
    if (found != waiting_.end()) weigh(&*found);
  }
  // The party's next work takes its place in the order for what the party
  // holds now; a party with none held is forgotten.
  void weigh(slot_t entry)
  {
    waiting_t& waiting = entry->second;
    if (waiting.place) order_.erase(*std::exchange(waiting.place, std::nullopt));
    if (waiting.held.empty()) {
      const share::party_t party = entry->first;
      waiting_.erase(party);
      return;
    }
    const held_t& next = waiting.held.front();
    const share::amount_t holds = holders_.held_by(entry->first);
    if (fits_alone(rule_, holds, next.amount))
      waiting.place = order_.insert({holds + next.amount, next.since, entry->first}).first;
  }

  const share::rule_t rule_;
  share::holders_t<Waiter> holders_;
  parties_t waiting_;
  order_t order_;
  std::uint64_t serial_ = 0;
};

}  // namespace vx::channel::url
