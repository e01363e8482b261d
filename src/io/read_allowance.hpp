#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "io/finish_order.hpp"

#include "share/party.hpp"
#include "share/rule.hpp"

namespace vx::io {

// How the parties of a read allowance of `limit` bytes share it: each is
// sure of an even part of it among the parties with messages under way, and
// a party holding that while another below it waits steps aside (it starts
// no new message).
constexpr share::limits_t read_allowance_share(std::size_t limit, std::size_t party_limit) {
  return {.node = limit, .party = party_limit, .flat_past_guaranteed = true, .keeps_whole_even_part = true};
}

// Bytes that the read buffers of a group of streams may hold beyond the part
// each keeps for free, together. Each stream takes its bytes as its message
// arrives, so a header alone holds nothing. A stream that cannot have more
// waits, reading nothing, until another gives some back; it is woken only
// once its bytes are taken for it, so a large message that ends wakes the
// streams that can go on, not every one that waits.
//
// A take that would leave the streams under way unable to finish one after
// another (each needs at most its claim) is refused as well: otherwise
// streams that each hold part of what they need could wait on one another
// for ever.
//
// Streams belong to parties (what their clients proved, such as a uid). One
// party holds at most party_limit() bytes, however many streams it has, and
// while a party below its share waits, a party holding its share or more
// starts no new message: one party cannot keep the
// others' messages out.
class read_allowance_t {
public:
  using party_t = share::party_t;

private:
  // What one party's streams hold and do together.
  struct party_state_t {
    std::size_t held = 0;
    std::size_t members = 0;
    // Streams with a message under way (a claim).
    std::size_t claiming = 0;
    // The bytes its waiters ask for, each; the smallest first.
    std::multiset<std::size_t> waiting_bytes;
    // Its shares under way, and whether they could not all finish within
    // party_limit(), however many bytes were free.
    finish_order_t under_way;
    bool listed_short = false;
    // Scratch of the walks along the waiters: whether one of its waiters was
    // passed over, and whether one that holds back nobody, in the walk
    // numbered `line` (older walks' values count as unset, so that a walk
    // starts without touching every party).
    std::size_t line = 0;
    bool older_waits = false;
    bool line_held = false;
  };
  using party_position_t = std::map<party_t, party_state_t>::iterator;

public:
  // Called once the bytes it waits for are taken for its share; it must
  // only post the retry.
  using waiter_t = std::function<void()>;
  struct wait_t;
  using wait_position_t = std::list<wait_t>::iterator;

  // One stream's part: what it holds and the most its message may still
  // want on top.
  struct share_t {
    std::size_t held = 0;
    std::size_t claim = 0;
    party_position_t party;
    // Tells it apart in the orders of shares under way.
    std::uint64_t serial = 0;
    // Which of the counts below it is in now, and its places in the orders
    // of all shares under way and of its party's while it claims.
    bool listed_over_claim = false;
    bool listed_unclaimed = false;
    bool listed_under_way = false;
    finish_order_t::node_t among_all;
    finish_order_t::node_t among_party;
  };
  using share_position_t = std::list<share_t>::iterator;

  // Why a take was refused, as far as its party is concerned.
  enum class party_bound_t { none, limit, share };

  explicit read_allowance_t(std::size_t limit, std::size_t party_limit = std::numeric_limits<std::size_t>::max())
      : limit_(limit), party_limit_(party_limit < limit ? party_limit : limit) {}
  read_allowance_t(const read_allowance_t&) = delete;
  read_allowance_t& operator=(const read_allowance_t&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  // The most one party holds, at most limit().
  std::size_t party_limit() const noexcept { return party_limit_; }
  std::size_t taken() const noexcept { return taken_; }
  // Streams waiting for bytes now.
  std::size_t waiting() const noexcept { return waiters_.size(); }
  // What the streams of `party` hold now.
  std::size_t held_by(const party_t& party) const;
  // Parties with a message under way or waiting: those the allowance is
  // shared among.
  std::size_t claiming_parties() const noexcept { return claiming_parties_; }
  // What each of them is sure of: an even part of the allowance
  // (read_allowance_share).
  std::size_t party_share() const;

  share_position_t join(const party_t& party);
  // Gives back what the share holds.
  void leave(share_position_t share);

  // The most the share's message may hold in all, at most party_limit().
  void claim(share_position_t share, std::size_t bytes);
  // All or nothing: false leaves everything as it was. A share that holds
  // nothing yet is refused while an older one of its party waits, or one of
  // another party that stands in line, and then waits behind them; so is
  // one whose party steps aside.
  bool take(share_position_t share, std::size_t bytes);
  // Whether the share's party keeps a take of `bytes` from it: the party
  // holds the most it may, or steps aside for another.
  party_bound_t party_bound(share_position_t share, std::size_t bytes) const;
  // Gives back all the share holds and ends its claim; takes for the
  // waiters, oldest first, what now fits, and wakes those. A waiter that
  // holds nothing yet is not woken while an older one of its party, or one
  // that stands in line, goes on waiting, so that a large message waits only
  // for the messages under way to end.
  void give_back(share_position_t share);

  // Waits until `bytes` can be taken for the share, takes them and calls
  // `waiter`.
  wait_position_t wait(share_position_t share, std::size_t bytes, waiter_t waiter);
  // Only for a position that has not been woken yet. Wakes, as give_back
  // does, the younger waiters it held back that now fit.
  void cancel(wait_position_t position);

  struct wait_t {
    share_position_t share;
    std::size_t bytes;
    waiter_t waiter;
    // Its place among the bytes all waiters ask for, and its party's.
    std::multiset<std::size_t>::iterator among_all;
    std::multiset<std::size_t>::iterator among_party;
    // A message under way (its share held bytes as it began to wait), and
    // its place in the line of those.
    bool under_way = false;
    std::list<wait_position_t>::iterator among_under_way{};
  };

private:
  // Takes for the waiters, oldest first, what fits, and wakes those.
  void wake_fitting();
  // take() without the place in the queue.
  bool grant(share_position_t share, std::size_t bytes);
  // Whether every share under way could still finish in some order with
  // `free` bytes to spare, each giving back what it holds as it finishes and
  // each party within party_limit(), `granted` holding what a take gives it.
  // May relist `granted` as it holds now.
  bool all_can_finish(std::size_t free, share_t& granted);
  // Puts the share in the counts and orders its held bytes and claim place
  // it in; the party's held bytes must be up to date.
  void relist(share_t& share);
  // Whether the party's shares under way could not all finish within its
  // limit, counted in parties_short_.
  void relist_room(party_state_t& party);
  // The parties below their share with a waiter that their limit lets go
  // on: the first of them, and whether there are more.
  struct below_share_t {
    const party_state_t* first = nullptr;
    bool more = false;
  };
  below_share_t waiting_below_share() const;
  // Whether the party's new messages step aside for another party's now.
  bool yields(party_position_t party, const below_share_t& below) const;
  // Whether a waiter holds back the new messages of other parties younger
  // than it: not when its party is at its limit, or when it is new and its
  // party steps aside or an older one of its party holds back nobody, for
  // then it would hold them back for nothing. It always holds back its own
  // party's. Asked of the waiters in their order, after start_line().
  bool stands_in_line(const wait_t& wait, const below_share_t& below);
  void start_line() { ++line_; }
  // The party's scratch of the walk under way.
  party_state_t& in_line(party_state_t& party);
  void end_claim(share_position_t share);
  // Whether the share could end now, all it may still want taken from
  // `free`: then a take for it leaves every share able to end.
  bool can_end_now(const share_t& share, std::size_t free) const;
  // Sets what the party holds, keeping the waiting parties in order of it.
  void set_held(party_position_t party, std::size_t held);
  // A waiter leaves the line (woken or cancelled).
  void unlist(const wait_t& wait);

  std::size_t limit_;
  std::size_t party_limit_;
  std::size_t taken_ = 0;
  std::size_t claiming_parties_ = 0;
  std::map<party_t, party_state_t> parties_;
  std::list<share_t> shares_;
  std::list<wait_t> waiters_;
  // The bytes every waiter asks for: nothing more is woken while fewer are
  // free than the smallest.
  std::multiset<std::size_t> waiting_bytes_;
  // The waiters whose messages are under way, in line: once a waiter stands
  // in line, a walk goes on along these alone.
  std::list<wait_position_t> under_way_waiters_;
  // The parties with waiters, by what they hold: those below their share
  // come first.
  std::set<std::pair<std::size_t, const party_state_t*>> waiting_parties_;
  std::size_t line_ = 0;
  std::uint64_t next_serial_ = 0;
  // Every share under way (with a claim), as each party's are in its
  // party_state_t: all_can_finish asks them instead of walking the shares.
  finish_order_t under_way_;
  // Parties whose shares under way could not all finish within their limit.
  std::size_t parties_short_ = 0;
  // Shares under way that hold nothing and claim more than one party may
  // hold: they could never finish.
  std::size_t over_claims_ = 0;
  // Shares that hold bytes with no claim: theirs never come back to the
  // shares under way.
  std::size_t unclaimed_holders_ = 0;
};

}  // namespace vx::io
