#pragma once

#include <algorithm>
#include <cstddef>

namespace vx::link {

// The links peers may hold here, shared by the sources they connect from
// (link_source). Each source may always take up to its fair share (below)
// while the node has room; past it it takes only from the room above the
// reserve, and only while what it holds past its share is less than the room
// left there. So the source that holds most is refused first, and no source
// past its share ever takes the reserve: a place freed in a full node stays
// for a source below its share, instead of going to one that would have to
// give it up again as soon as such a source asks.
//
// A source below its fair share that finds the node full (many sources took
// the reserve) is admitted in place of a link of the source that holds most,
// while that one holds more than the fair share. The fair share is the
// guaranteed links while every source can hold them, and an even part of the
// node once there are more sources than that: a source holding nothing gets a
// link while the node has fewer sources than links, however many sources took
// their guaranteed links before it.
//
// Giving way settles: the new link's source ends at most at the fair share
// and the one that gave way at least at it, and neither share moves (the new
// source was counted already). So the one that gave way is never below the
// share to take its link back, and each displacement takes one link off what
// the sources hold past their shares: it ends, with no back and forth. A
// place that a going link frees in the reserve is not taken back either by
// the one that gave way, at its share, so a source that lets a link go and
// links again closes nothing. Only a new source lowers the share, and only a
// source that lets all its links go raises it.
struct source_share_limits_t {
  std::size_t node = 0;        // links all sources may hold together
  std::size_t guaranteed = 0;  // the most a fair share is (few sources)
  std::size_t reserve = 0;     // room only sources below their fair share take
};

// The accepted links stored, as they are weighed for a new link.
struct source_holdings_t {
  std::size_t of_source = 0;        // of the new link's source
  std::size_t all = 0;              // of all sources
  std::size_t most_of_another = 0;  // of the source that holds most among the others
  std::size_t other_sources = 0;    // sources other than the new link's that hold any
};

// Decides whether a source may hold one more link. Pure: the caller counts.
// In the header alone, so that constant bounds can be checked at compile time.
class source_share_t {
public:
  enum class verdict_t { admit, displace_most, over_share, node_full };

  explicit constexpr source_share_t(const source_share_limits_t& limits) : limits_(limits) {}

  constexpr verdict_t check(const source_holdings_t& held) const {
    const std::size_t share = fair_share(held.other_sources);
    if (held.all >= limits_.node) {
      return held.of_source < share && held.most_of_another > share ? verdict_t::displace_most
                                                                     : verdict_t::node_full;
    }
    if (held.of_source < share) return verdict_t::admit;
    const std::size_t left = limits_.node - held.all;
    if (left <= limits_.reserve) return verdict_t::over_share;
    // Past its share a source stays below what the shared room still has:
    // the more it holds, the sooner it is refused.
    if (held.of_source - share >= left - limits_.reserve) return verdict_t::over_share;
    return verdict_t::admit;
  }

  // The links each source is sure of, while `other_sources` and the new
  // link's own hold links.
  constexpr std::size_t fair_share(std::size_t other_sources) const {
    return std::min(limits_.guaranteed, limits_.node / (other_sources + 1));
  }

  // The fair shares of all sources fit the node together, whatever their
  // number: so in a full node a source below its share always finds another
  // above it, and one that gave way keeps at least its share.
  constexpr bool shares_fit_the_node() const {
    for (std::size_t others = 0; others < limits_.node; ++others) {
      if (fair_share(others) * (others + 1) > limits_.node) return false;
    }
    return true;
  }

  // The links one source holds at most while it is the only one.
  constexpr std::size_t most_one_source_holds() const {
    std::size_t holds = 0;
    while (holds < limits_.node && check({.of_source = holds, .all = holds}) == verdict_t::admit) ++holds;
    return holds;
  }

  constexpr const source_share_limits_t& limits() const noexcept { return limits_; }

private:
  source_share_limits_t limits_;
};

}  // namespace vx::link
