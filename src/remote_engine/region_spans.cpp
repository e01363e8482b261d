#include "remote_engine/region_spans.hpp"

#include <algorithm>

namespace vx::remote_engine {

std::uint64_t span_slicer_t::end_of(std::uint64_t offset, std::uint64_t size) const {
  if (size == 0 || offset >= limit_) return 0;
  return size > limit_ - offset ? limit_ : offset + size;
}

void span_slicer_t::measure(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t end = end_of(offset, size);
  if (end == 0) return;
  low_ = std::min(low_, offset);
  high_ = std::max(high_, end);
}

void span_slicer_t::slice(std::size_t max) {
  slices_.clear();
  if (high_ == 0) return;
  if (max == 0) max = 1;
  // Offsets lie in [low, high): (high - low - 1) / width < max slices of
  // width ceil((high - low) / max), which neither overflows nor is 0, also
  // for one slice over the whole number range.
  const std::uint64_t stretch = high_ - low_;
  width_ = (stretch - 1) / max + 1;
  slices_.assign(static_cast<std::size_t>((stretch - 1) / width_) + 1,
                 span_t{std::numeric_limits<std::uint64_t>::max(), 0});
}

void span_slicer_t::place(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t end = end_of(offset, size);
  if (end == 0 || offset < low_) return;
  const std::uint64_t index = (offset - low_) / width_;
  // Only a region the first pass did not meet falls outside.
  if (index >= slices_.size()) return;
  auto& s = slices_[static_cast<std::size_t>(index)];
  s.first = std::min(s.first, offset);
  s.second = std::max(s.second, end);
}

std::vector<span_t> span_slicer_t::spans() const {
  std::vector<span_t> spans;
  // Slices are in order of their offsets; a span that reaches into the next
  // one's takes it in.
  for (const auto& s : slices_) {
    if (s.second == 0) continue;
    if (!spans.empty() && s.first <= spans.back().second)
      spans.back().second = std::max(spans.back().second, s.second);
    else
      spans.push_back(s);
  }
  return spans;
}

}  // namespace vx::remote_engine
