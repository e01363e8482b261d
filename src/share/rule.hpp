#pragma once

#include <cstdint>
#include <limits>

namespace vx::share {

// What a pool counts, in its own unit: links, sessions, bytes, slots.
using amount_t = std::uint64_t;
inline constexpr amount_t unbounded = std::numeric_limits<amount_t>::max();

// How the parties share one pool. Each party is admitted to its guaranteed
// part while the node has room; past it, a party takes only from the room
// above the reserve, so that the reserve stays for parties below their
// guaranteed part. Every pool says by these limits how the rule reads for
// it; the rule itself is one.
struct limits_t {
  amount_t node = 0;           // what all parties may hold together
  amount_t party = unbounded;  // what one party may hold
  amount_t guaranteed = 0;     // what a party is admitted to while the node has room
  amount_t reserve = 0;        // room only parties below their guaranteed part take

  // The guaranteed part shrinks to an even part of the node once more
  // parties hold some than the node has guaranteed parts for, so that all
  // of them fit the node together (links, handshakes, descriptors). Else it
  // stays, and parties that came last find the node full sooner.
  bool guaranteed_shrinks = false;
  // The guaranteed part shrinks to an even part of the reserve among the
  // parties that hold some and one more, so that the parties below it never
  // fill the reserve: a party with nothing finds room there however many
  // hold some, in a pool whose work cannot give way (checks in Lindle's
  // hands), once what they took while fewer held is given back.
  bool guaranteed_fits_reserve = false;
  // Past its guaranteed part a party takes any room above the reserve
  // (a program may need nearly all of a socket's slots). Else it takes less
  // the more it holds: it is refused once what it holds past its guaranteed
  // part reaches the room left above the reserve, so the parties that hold
  // most are refused first.
  bool flat_past_guaranteed = false;
  // A party below its even share that is refused takes the place of one
  // unit of the party that holds most, while that one holds more than the
  // share; the caller closes that unit.
  bool gives_way = false;
  // What a party keeps of a full pool against one below its share: its
  // even part of the node, at most its guaranteed part; or the whole even
  // part.
  bool keeps_whole_even_part = false;

  // The same share of a pool that holds only `room` (less than `node`, as
  // when the descriptors run out before the aux sessions do): the reserve
  // keeps its part of the pool, split into the guaranteed parts of
  // `reserve_parties` parties and one more.
  constexpr limits_t within(amount_t room, amount_t reserve_parties) const {
    if (room >= node) return *this;
    limits_t scaled = *this;
    scaled.node = room;
    scaled.reserve = node == 0 ? 0 : reserve * room / node;
    const amount_t each = scaled.reserve / (reserve_parties + 1);
    if (each < scaled.guaranteed) scaled.guaranteed = each;
    return scaled;
  }
};

// What the parties hold, as one more for the asking party is weighed.
struct holdings_t {
  amount_t party = 0;            // of the asking party
  amount_t node = 0;             // of all parties
  amount_t most_of_another = 0;  // of the party that holds most among the others
  amount_t other_parties = 0;    // parties other than the asking one that hold any
};

// admit: one more is taken. take_place: one more is taken in place of a
// unit of the party that holds most, which the caller closes. The rest
// refuse: the party holds the most one party may, the node the most all may,
// or the party holds its share of the room left.
enum class verdict_t { admit, take_place, party_full, node_full, over_share };

// The one decision by which parties share a pool. Pure: the caller counts
// what is held, as work starts and ends (holders_t). In the header alone, so
// that the pools' bounds can be checked at compile time.
class rule_t {
public:
  explicit constexpr rule_t(const limits_t& limits) : limits_(limits) {}

  constexpr const limits_t& limits() const noexcept { return limits_; }

  // What a party is admitted to while the node has room, beside
  // `other_parties` that hold some.
  constexpr amount_t guaranteed(amount_t other_parties) const {
    if (limits_.guaranteed_shrinks) return even_part(other_parties, limits_.guaranteed);
    if (limits_.guaranteed_fits_reserve) return min(limits_.guaranteed, limits_.reserve / (other_parties + 2));
    return limits_.guaranteed;
  }

  // What a party keeps of a full pool against a party below its share,
  // beside `other_parties`; a party below it takes the place of one that
  // holds more, where the pool gives way.
  constexpr amount_t even_share(amount_t other_parties) const {
    return even_part(other_parties, limits_.keeps_whole_even_part ? unbounded : limits_.guaranteed);
  }

  // Whether the party may take one more.
  constexpr verdict_t check(const holdings_t& held) const {
    if (held.party >= limits_.party) return verdict_t::party_full;
    const verdict_t refused = held.node >= limits_.node ? verdict_t::node_full : verdict_t::over_share;
    if (refused == verdict_t::over_share) {
      const amount_t sure = guaranteed(held.other_parties);
      if (held.party < sure) return verdict_t::admit;
      const amount_t left = limits_.node - held.node;
      if (left > limits_.reserve &&
          (limits_.flat_past_guaranteed || held.party - sure < left - limits_.reserve))
        return verdict_t::admit;
    }
    if (limits_.gives_way) {
      const amount_t share = even_share(held.other_parties);
      if (held.party < share && held.most_of_another > share) return verdict_t::take_place;
    }
    return refused;
  }

  // Whether the party may take `amount` more at once (an aux file's bytes):
  // as if it took them one by one and the last were asked for. Never in
  // another's place. An amount of 1 is the check above.
  constexpr verdict_t check(const holdings_t& held, amount_t amount) const {
    if (amount == 0) return verdict_t::admit;
    const amount_t before_last = amount - 1;
    if (before_last >= limits_.party || held.party >= limits_.party - before_last) return verdict_t::party_full;
    if (before_last >= limits_.node || held.node >= limits_.node - before_last) return verdict_t::node_full;
    holdings_t last = held;
    last.party += before_last;
    last.node += before_last;
    limits_t alone = limits_;
    alone.gives_way = false;
    return rule_t(alone).check(last);
  }

  // How many more the party may take now, one after another, none in
  // another's place.
  constexpr amount_t room(const holdings_t& held) const {
    if (held.party >= limits_.party || held.node >= limits_.node) return 0;
    const amount_t left = limits_.node - held.node;
    const amount_t sure = guaranteed(held.other_parties);
    // Below its guaranteed part a party takes whatever is left.
    const amount_t to_sure = held.party < sure ? min(sure - held.party, left) : 0;
    const amount_t above_reserve = left > limits_.reserve ? left - limits_.reserve : 0;
    amount_t room = 0;
    if (limits_.flat_past_guaranteed) {
      room = above_reserve > to_sure ? above_reserve : to_sure;
    } else {
      // Past its guaranteed part each one taken holds one more and leaves
      // one less: the k-th is taken while past + k < above - k.
      const amount_t past = held.party + to_sure > sure ? held.party + to_sure - sure : 0;
      const amount_t above = left - to_sure > limits_.reserve ? left - to_sure - limits_.reserve : 0;
      room = to_sure + (above > past ? (above - past + 1) / 2 : 0);
    }
    return min(room, limits_.party - held.party);
  }

  // What one party holds at most while it is the only one.
  constexpr amount_t most_one_party_holds() const { return room({}); }

  // The even shares of all parties fit the node together, whatever their
  // number: so in a full node a party below its share always finds another
  // above it, and one that gave way keeps at least its share.
  constexpr bool shares_fit_the_node() const {
    // Past a million parties an even part is the node divided among them,
    // rounded down, which fits: a pool of bytes is not walked to its end.
    for (amount_t others = 0; others < limits_.node && others < max_parties_looked_at; ++others) {
      if (even_share(others) * (others + 1) > limits_.node) return false;
    }
    return true;
  }

private:
  static constexpr amount_t max_parties_looked_at = amount_t{1} << 20;
  static constexpr amount_t min(amount_t a, amount_t b) { return a < b ? a : b; }

  // An even part of the node among `other_parties` and one more, at most `cap`.
  constexpr amount_t even_part(amount_t other_parties, amount_t cap) const {
    return min(cap, limits_.node / (other_parties + 1));
  }

  limits_t limits_;
};

}  // namespace vx::share
