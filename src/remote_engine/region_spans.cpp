#include "remote_engine/region_spans.hpp"

#include <algorithm>

namespace vx::remote_engine {
namespace {

constexpr span_t empty_slice{std::numeric_limits<std::uint64_t>::max(), 0};

}  // namespace

span_merger_t::span_merger_t(std::size_t max, std::uint64_t limit) : limit_(limit), max_(std::max<std::size_t>(max, 1)) {}

void span_merger_t::start(std::uint64_t offset) {
  base_ = offset;
  shift_ = 0;
  // One slice: it takes every offset at once.
  if (max_ == 1) shift_ = 64;
  slices_.assign(max_, empty_slice);
}

void span_merger_t::widen() {
  ++shift_;
  if (shift_ >= 64) {
    // One slice over everything: what the others held joins it.
    span_t all = empty_slice;
    for (const auto& s : slices_) {
      all.first = std::min(all.first, s.first);
      all.second = std::max(all.second, s.second);
    }
    slices_.assign(1, all);
    base_ = 0;
    return;
  }
  // The new start, aligned to the new width, is at most one old width below
  // the old one, so that max >= 2 old slices fit in the new ones.
  const std::uint64_t base = base_ & ~((std::uint64_t{1} << shift_) - 1);
  std::vector<span_t> wider(slices_.size(), empty_slice);
  for (const auto& s : slices_) {
    if (s.second == 0) continue;
    auto& w = wider[static_cast<std::size_t>((s.first - base) >> shift_)];
    w.first = std::min(w.first, s.first);
    w.second = std::max(w.second, s.second);
  }
  slices_.swap(wider);
  base_ = base;
}

std::vector<span_t> span_merger_t::spans() const {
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
