#include "remote_engine/region_spans.hpp"

#include <algorithm>

namespace vx::remote_engine {
namespace {

constexpr span_t empty_slice{std::numeric_limits<std::uint64_t>::max(), 0};

}  // namespace

span_merger_t::span_merger_t(std::size_t max, std::uint64_t limit) : limit_(limit), max_(std::max<std::size_t>(max, 1)) {}

void span_merger_t::start(std::uint64_t offset) {
  started_ = true;
  base_ = offset;
  shift_ = 0;
  // One slice: it takes every offset at once.
  if (max_ == 1) shift_ = 64;
  // Made once; reset() leaves them empty.
  if (slices_.empty()) {
    slices_.assign(max_, empty_slice);
    spare_.assign(max_, empty_slice);
  }
}

void span_merger_t::reset() {
  for (const std::size_t i : held_) slices_[i] = empty_slice;
  held_.clear();
  started_ = false;
}

void span_merger_t::widen() {
  ++shift_;
  // The new start, aligned to the new width, is at most one old width below
  // the old one, so that max >= 2 old slices fit in the new ones; one slice
  // over everything once the width is 2^64.
  const std::uint64_t base = shift_ >= 64 ? 0 : base_ & ~((std::uint64_t{1} << shift_) - 1);
  spare_held_.clear();
  for (const std::size_t i : held_) {
    const span_t s = slices_[i];
    slices_[i] = empty_slice;
    take(spare_, spare_held_, shift_ >= 64 ? 0 : static_cast<std::size_t>((s.first - base) >> shift_), s);
  }
  moved_ += held_.size();
  slices_.swap(spare_);
  held_.swap(spare_held_);
  base_ = base;
}

std::vector<span_t> span_merger_t::spans() const {
  std::vector<std::size_t> held = held_;
  std::sort(held.begin(), held.end());
  std::vector<span_t> spans;
  // Slices are in order of their offsets; a span that reaches into the next
  // one's takes it in.
  for (const std::size_t i : held) {
    const span_t& s = slices_[i];
    if (!spans.empty() && s.first <= spans.back().second)
      spans.back().second = std::max(spans.back().second, s.second);
    else
      spans.push_back(s);
  }
  return spans;
}

}  // namespace vx::remote_engine
