#include "vx/channel/engine/requesting/readahead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vx::channel::engine {

namespace {

constexpr std::uint64_t max_offset = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t edge = 8192;
// 16384 squared: the weight of a run is its length times (16 KiB / (dist + 16 KiB))^2.
constexpr double reach_scale = 268435456.0;
constexpr double reach_half = 16384.0;

double weight(double length, double dist) { return (length * reach_scale) / ((dist + reach_half) * (dist + reach_half)); }

// Rounds half away from zero into the unsigned range, holding at its ends.
std::uint64_t to_offset(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return max_offset;
  return static_cast<std::uint64_t>(std::round(v));
}

zt::Region region_of(std::uint64_t first, std::uint64_t last) {
  zt::Region region;
  region.set_offset(first);
  // A run over the whole number range has no size that fits; it cannot arise
  // from a file, only from regions a peer made up.
  region.set_size(last - first == max_offset ? max_offset : last - first + 1);
  return region;
}

// The first run in [from, end) that starts after v, found by galloping from
// `from`: as cheap as the distance to it, not the length of the set.
interval_set_t::const_iterator first_after(interval_set_t::const_iterator from, interval_set_t::const_iterator end,
                                           std::uint64_t v) {
  const auto starts_after = [](std::uint64_t value, const interval_set_t::interval_t& i) { return value < i.first; };
  std::ptrdiff_t step = 1;
  while (from != end && from->first <= v) {
    if (step >= end - from) return std::upper_bound(from, end, v, starts_after);
    if ((from + step)->first > v) return std::upper_bound(from, from + step, v, starts_after);
    from += step;
    step *= 2;
  }
  return from;
}

}  // namespace

std::uint64_t region_end(std::uint64_t offset, std::uint64_t size) {
  return size > max_offset - offset ? max_offset : offset + size;
}

readahead_t::readahead_t(std::uint64_t size)
    : known_size_(size),
      threshold_(static_cast<std::int32_t>(std::min<std::uint64_t>(size >> 22, std::numeric_limits<std::int32_t>::max()))) {
  if (size == 0) return;
  present_.insert(0, std::min(size, edge) - 1);
  present_.insert(std::max(size, edge) - edge, size - 1);
}

void readahead_t::add(const zt::Region& region) {
  if (region.size() == 0) return;
  const std::uint64_t last = region_end(region.offset(), region.size() - 1);
  present_.insert(region.offset(), last);
  known_size_ = std::max(known_size_, region_end(last, 1));
}

double readahead_t::extra() const {
  if (faults_ < threshold_) return 0.0;
  const int n = std::min(faults_ - threshold_, 32);
  return std::pow(2.0, n) * 256.0;
}

readahead_t::regions_t readahead_t::plan(const regions_t& missed) {
  start_fault(missed);
  while (!plan_step(std::numeric_limits<std::size_t>::max())) {
  }
  return finish_fault();
}

void readahead_t::start_fault(const regions_t& missed) {
  auto& asked = scratch_.asked;
  asked.clear();
  scratch_.wanted.clear();
  scratch_.next = 0;
  scratch_.reaching = 0;
  if (known_size_ == 0) return;
  if (faults_ < std::numeric_limits<std::int32_t>::max()) ++faults_;
  scratch_.x = extra();

  if (static_cast<std::size_t>(missed.size()) > max_fault_regions) {
    // Already ascending and within the file.
    asked = fault_spans(missed, known_size_, max_fault_regions);
  } else {
    // The regions that ask for bytes of the file, as [d, e), in ascending
    // order: then the present runs each one needs are found by walking
    // forward through the present set once, and the order of a peer's list
    // never decides the cost.
    asked.reserve(static_cast<std::size_t>(missed.size()));
    for (const auto& region : missed) {
      // An empty region asks for nothing, and one that starts at or past the
      // end asks for bytes the file does not have.
      if (region.size() == 0 || region.offset() >= known_size_) continue;
      asked.emplace_back(region.offset(), std::min(region_end(region.offset(), region.size()), known_size_));
    }
    std::sort(asked.begin(), asked.end());
  }
  scratch_.wanted.reserve(asked.size());
}

bool readahead_t::plan_step(std::size_t count) {
  const auto& asked = scratch_.asked;
  auto& wanted = scratch_.wanted;
  const double x = scratch_.x;
  const double known = static_cast<double>(known_size_);
  auto reaching = present_.begin() + static_cast<std::ptrdiff_t>(scratch_.reaching);
  for (; scratch_.next < asked.size() && count > 0; ++scratch_.next, --count) {
    const auto [d, e] = asked[scratch_.next];
    // The first run that ends at or after d: the one holding d, else the next.
    while (reaching != present_.end() && reaching->second < d) ++reaching;
    const auto after_e = first_after(reaching, present_.end(), e);

    // Present runs at or after the region pull its start back, the nearest
    // ones only: a run further away than reach_runs others weighs little.
    double f = static_cast<double>(d);
    std::size_t walked = 0;
    for (auto it = reaching; it != present_.end() && walked < reach_runs; ++it, ++walked) {
      const std::uint64_t s = std::max(it->first, d);
      const double n = static_cast<double>(it->second - s) + 1.0;
      const double dist = e > s ? 0.0 : static_cast<double>(s - e);
      f -= std::min(weight(n, dist), f);
    }
    // Present runs that start at or before its end push its end forward.
    double g = static_cast<double>(e);
    walked = 0;
    for (auto it = std::make_reverse_iterator(after_e); it != present_.rend() && walked < reach_runs;
         ++it, ++walked) {
      const std::uint64_t h = std::min(region_end(it->second, 1), e);
      const double n = static_cast<double>(h - it->first);
      const double dist = d < h ? 0.0 : static_cast<double>(d - h);
      g += weight(n, dist);
      if (g >= known) g = known;
    }

    // left <= d < e <= right + 1: the range is never inverted.
    const std::uint64_t left = std::min(to_offset(f - x), d);
    std::uint64_t right = to_offset(g + x - 1.0);
    right = std::min(right, known_size_ - 1);
    right = std::max(right, e - 1);
    wanted.emplace_back(left, right);
  }
  scratch_.reaching = static_cast<std::size_t>(reaching - present_.begin());
  return scratch_.next >= asked.size();
}

readahead_t::regions_t readahead_t::finish_fault() {
  regions_t result;
  auto& wanted = scratch_.wanted;
  std::sort(wanted.begin(), wanted.end());

  // What is wanted and not present, run by run. Wanted ranges that overlap
  // or touch are one range; the walk over present runs only moves forward.
  auto& runs = scratch_.runs;
  runs.clear();
  auto take = [&](std::uint64_t first, std::uint64_t last) { runs.emplace_back(first, last); };
  auto reaching = present_.begin();
  std::size_t i = 0;
  while (i < wanted.size()) {
    std::uint64_t first = wanted[i].first;
    std::uint64_t last = wanted[i].second;
    for (++i; i < wanted.size() && (last == max_offset || wanted[i].first <= last + 1); ++i)
      last = std::max(last, wanted[i].second);

    std::uint64_t pos = first;
    bool done = false;
    // Wanted ranges ascend, so the runs they meet do too.
    while (reaching != present_.end() && reaching->second < first) ++reaching;
    for (auto it = reaching; it != present_.end() && it->first <= last; ++it) {
      if (it->first > pos) take(pos, it->first - 1);
      if (it->second >= last) {
        done = true;
        break;
      }
      pos = it->second + 1;
    }
    if (!done) take(pos, last);
  }
  // Holes between present runs can split a few wanted ranges into many runs;
  // the answer keeps to the bound, sending some present bytes again.
  join_nearest(runs, max_fault_regions);

  result.Reserve(static_cast<int>(runs.size()));
  for (const auto& [first, last] : runs) *result.Add() = region_of(first, last);
  present_.insert_runs(runs);
  scratch_.asked.clear();
  wanted.clear();
  runs.clear();
  // A fault split by many present holes may leave long lists behind.
  if (runs.capacity() > max_fault_regions) runs.shrink_to_fit();
  return result;
}

readahead_t::regions_t readahead_t::present_regions() const {
  regions_t regions;
  regions.Reserve(static_cast<int>(present_.size()));
  for (const auto& [first, last] : present_) *regions.Add() = region_of(first, last);
  return regions;
}

}  // namespace vx::channel::engine
