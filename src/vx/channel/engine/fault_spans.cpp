#include "vx/channel/engine/fault_spans.hpp"

#include <algorithm>
#include <limits>

namespace vx::channel::engine {

std::vector<span_t> fault_spans(const google::protobuf::RepeatedPtrField<zt::Region>& regions, std::uint64_t limit,
                                std::size_t max) {
  std::vector<span_t> spans;
  if (max == 0) return spans;
  // The missed stretch: from the lowest offset to the highest end.
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;
  for (const auto& region : regions) {
    if (region.size() == 0 || region.offset() >= limit) continue;
    low = std::min(low, region.offset());
    high = std::max(high, region.size() > limit - region.offset() ? limit : region.offset() + region.size());
  }
  if (high == 0) return spans;

  // Slices of equal width over [low, high); each keeps the least offset and
  // the greatest end of the regions that start in it.
  const std::uint64_t width = (high - low) / max + 1;
  const std::size_t slices = static_cast<std::size_t>((high - low) / width) + 1;
  std::vector<span_t> slice(slices, span_t{std::numeric_limits<std::uint64_t>::max(), 0});
  for (const auto& region : regions) {
    if (region.size() == 0 || region.offset() >= limit) continue;
    auto& s = slice[static_cast<std::size_t>((region.offset() - low) / width)];
    s.first = std::min(s.first, region.offset());
    s.second = std::max(s.second, region.size() > limit - region.offset() ? limit : region.offset() + region.size());
  }

  // Slices are in order of their offsets; a span that reaches into the next
  // one's takes it in.
  for (const auto& s : slice) {
    if (s.second == 0) continue;
    if (!spans.empty() && s.first <= spans.back().second)
      spans.back().second = std::max(spans.back().second, s.second);
    else
      spans.push_back(s);
  }
  return spans;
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
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(joins - 1), gaps.end());
  const std::uint64_t cut = gaps[joins - 1];
  std::size_t equal_joins = joins;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i)
    if (gaps[i] < cut) --equal_joins;
  gaps = {};

  std::size_t kept = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const std::uint64_t gap = runs[i].first - runs[kept].second;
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
