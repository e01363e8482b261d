/*
 * Reduces lists of memory ranges to a bounded number, at the price of covering some bytes between
 * them. One function feeds regions through a merger, the other closes the smallest gaps of an
 * ordered list in place.
 */
#include "vx/channel/engine/fault_spans.hpp"

#include <algorithm>
#include <limits>

namespace vx::channel::engine {

std::vector<span_t> fault_spans(const google::protobuf::RepeatedPtrField<zt::Region>& regions, std::uint64_t limit,
                                std::size_t max) {
  if (max == 0) return {};
  remote_engine::span_merger_t merger(max, limit);
  for (const auto& region : regions) merger.add(region.offset(), region.size());
  return merger.spans();
}

void join_nearest(std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::size_t max) {
  if (runs.size() <= max || runs.empty()) return;
  if (max == 0) max = 1;
  // The gap that the (size - max)-th smallest has: gaps below it all go,
  // gaps equal to it only as long as there are too many runs.
  std::vector<std::uint64_t> gaps;
  gaps.reserve(runs.size() - 1);
  for (std::size_t i = 1; i < runs.size(); ++i) gaps.push_back(runs[i].first - runs[i - 1].second);
  const std::size_t joins = runs.size() - max;
  // This reorders gaps, so an index no longer names a pair of runs; below, each gap is computed
  // afresh.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(joins - 1), gaps.end());
  const std::uint64_t cut = gaps[joins - 1];
  std::size_t equal_joins = joins;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i)
    if (gaps[i] < cut) --equal_joins;
  gaps = {};

  std::size_t kept = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const std::uint64_t gap = runs[i].first - runs[kept].second;
    // Ties go to the front: [0,1] [3,4] [10,11] [13,14] with max 3 has gaps 2, 6, 2 and cut 2, and
    // one join makes [0,4] [10,11] [13,14].
    const bool join = gap < cut || (gap == cut && equal_joins > 0);
    if (join) {
      if (gap == cut) --equal_joins;
      runs[kept].second = runs[i].second;
    } else {
      runs[++kept] = runs[i];
    }
  }
  runs.resize(kept + 1);
}

}  // namespace vx::channel::engine
