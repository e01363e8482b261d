#pragma once

#include <cstddef>

namespace vx::link {

// The links peers may hold here, shared by the sources they connect from
// (link_source). Each source may always take up to its guaranteed links while
// the node has room; past them it takes only from the room above the
// reserve, and only while what it holds past its guaranteed links is less
// than the room left there. So the source that holds most is refused first,
// and no source past its guaranteed links ever takes the reserve. A source
// below its guaranteed links that finds the node full (many sources took the
// reserve) is admitted in place of a link of the source that holds most,
// while that one holds more than its guaranteed links.
struct source_share_limits_t {
  std::size_t node = 0;        // links all sources may hold together
  std::size_t guaranteed = 0;  // links a source is admitted to while the node has any room
  std::size_t reserve = 0;     // room only sources below their guaranteed links take
};

// Decides whether a source may hold one more link. Pure: the caller counts.
// In the header alone, so that constant bounds can be checked at compile time.
class source_share_t {
public:
  enum class verdict_t { admit, displace_most, over_share, node_full };

  explicit constexpr source_share_t(const source_share_limits_t& limits) : limits_(limits) {}

  // `source_holds`: links of the new link's source; `node_holds`: links of
  // all sources; `most_of_another`: links of the source that holds most
  // among the others.
  constexpr verdict_t check(std::size_t source_holds, std::size_t node_holds, std::size_t most_of_another) const {
    if (source_holds < limits_.guaranteed) {
      if (node_holds < limits_.node) return verdict_t::admit;
      return most_of_another > limits_.guaranteed ? verdict_t::displace_most : verdict_t::node_full;
    }
    if (node_holds >= limits_.node) return verdict_t::node_full;
    const std::size_t left = limits_.node - node_holds;
    if (left <= limits_.reserve) return verdict_t::over_share;
    // Past its guaranteed links a source stays below what the shared room
    // still has: the more it holds, the sooner it is refused.
    if (source_holds - limits_.guaranteed >= left - limits_.reserve) return verdict_t::over_share;
    return verdict_t::admit;
  }

  // The links one source holds at most while it is the only one.
  constexpr std::size_t most_one_source_holds() const {
    std::size_t holds = 0;
    while (holds < limits_.node && check(holds, holds, 0) == verdict_t::admit) ++holds;
    return holds;
  }

  constexpr const source_share_limits_t& limits() const noexcept { return limits_; }

private:
  source_share_limits_t limits_;
};

}  // namespace vx::link
